#pragma once
// Drives io_contexts in tests. A spawned coroutine counts as work until it ends, also while it waits on
// a lock, so a deadlock would keep run() busy forever: run_on_threads stops the context at a deadline.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::async::testing {

// Serves `context` from `threads` threads until it runs out of work or the deadline passes.
inline void run_on_threads(boost::asio::io_context& context, std::size_t threads,
                           std::chrono::seconds deadline = std::chrono::seconds(20)) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, deadline, [&] { return done; })) {
      timed_out = true;
      context.stop();
    }
  });
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : pool) thread.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  EXPECT_FALSE(timed_out) << "the coroutines did not finish before the deadline (deadlock?)";
}

// Runs what is ready now on this thread. An io_context that ran out of work stops itself; restart it.
inline void run_ready(boost::asio::io_context& context) {
  context.restart();
  context.poll();
}

// Runs on this thread until nothing is left to do.
inline void run_all(boost::asio::io_context& context) {
  context.restart();
  context.run();
}

// Runs on this thread until `done()` holds, for at most `deadline`.
template <class Predicate>
void run_until(boost::asio::io_context& context, Predicate done,
               std::chrono::seconds deadline = std::chrono::seconds(10)) {
  context.restart();
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done() && std::chrono::steady_clock::now() < end) context.run_one_until(end);
  EXPECT_TRUE(done()) << "the awaited condition did not come about before the deadline";
}

}  // namespace qm::async::testing
