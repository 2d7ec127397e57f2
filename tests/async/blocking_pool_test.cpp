#include "async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/io_harness.hpp"

namespace qm::async {
namespace {

namespace asio = boost::asio;

TEST(BlockingPoolTest, RunsOffTheCallersThreadsAndResumesOnTheCallersExecutor) {
  asio::io_context context;
  BlockingPool pool(2);
  std::optional<BlockingResult<std::function<std::thread::id()>>> result;
  bool resumed_on_caller = false;
  std::thread::id caller_thread;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        caller_thread = std::this_thread::get_id();
        result = co_await run_blocking(
            pool, std::function<std::thread::id()>([] { return std::this_thread::get_id(); }));
        resumed_on_caller = context.get_executor().running_in_this_thread();
      },
      asio::detached);
  testing::run_all(
      context);  // returns only once the coroutine finished: outstanding blocking work counts as work
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_NE(**result, caller_thread);
  EXPECT_TRUE(resumed_on_caller);
}

TEST(BlockingPoolTest, WorkThatThrowsIsAFailureValueNotACrash) {
  asio::io_context context;
  BlockingPool pool(1);
  std::optional<Expected<void, JoinError>> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        result = co_await run_blocking(pool, [] { throw std::runtime_error("disk full"); });
      },
      asio::detached);
  testing::run_all(context);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(result->error().message(), "blocking task failed: disk full");
}

TEST(BlockingPoolTest, QueuedWorkDroppedByAStoppedPoolResumesItsCallerAsCancelled) {
  asio::io_context context;
  auto pool = std::make_optional<BlockingPool>(1);
  std::atomic<bool> release_first = false;
  std::atomic<bool> first_started = false;
  std::optional<Expected<int, JoinError>> first;
  std::optional<Expected<int, JoinError>> second;
  bool second_ran = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        first = co_await run_blocking(*pool, [&] {
          first_started = true;
          while (!release_first) std::this_thread::yield();
          return 1;
        });
      },
      asio::detached);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        second = co_await run_blocking(*pool, [&] {
          second_ran = true;
          return 2;
        });
      },
      asio::detached);
  testing::run_ready(
      context);  // both jobs are handed to the one pool thread; the second queues behind the first
  while (!first_started) std::this_thread::yield();
  pool->stop();
  release_first = true;
  pool.reset();  // the running job finishes, the queued one is dropped
  testing::run_all(context);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, 1);
  EXPECT_FALSE(second_ran);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(second->error().message(), "blocking task was cancelled");
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(BlockingPoolTest, StartsNoThreadBeforeWorkArrives) {
  if (!std::filesystem::is_directory("/proc/self/task")) GTEST_SKIP() << "no /proc to count threads";
  const std::size_t before = threads_of_this_process();
  BlockingPool pool(4);
  EXPECT_EQ(threads_of_this_process(), before);

  asio::io_context context;
  std::optional<Expected<int, JoinError>> result;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result = co_await run_blocking(pool, [] { return 7; }); },
      asio::detached);
  testing::run_all(context);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 7);
  EXPECT_EQ(threads_of_this_process(), before + 1);  // one job needed one thread
}

// Work that only finishes once `limit` jobs run at the same time: a pool that grew short of its
// limit would never finish it. One job more than the limit waits for a free thread, and no more
// threads than the limit ever run work.
TEST(BlockingPoolTest, GrowsToItsLimitAsWorkQueuesAndNoFurther) {
  constexpr int kLimit = 3;
  asio::io_context context;
  BlockingPool pool(kLimit);
  std::mutex mutex;
  std::set<std::thread::id> used;
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::atomic<bool> all_met = false;
  std::vector<std::optional<Expected<bool, JoinError>>> results(kLimit + 1);
  for (int i = 0; i <= kLimit; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          results[i] = co_await run_blocking(pool, [&] {
            {
              std::lock_guard lock(mutex);
              used.insert(std::this_thread::get_id());
            }
            const int now = ++running;
            int most = most_running;
            while (now > most && !most_running.compare_exchange_weak(most, now)) {
            }
            if (now == kLimit) all_met = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!all_met && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            --running;
            return bool(all_met);
          });
        },
        asio::detached);
  }
  testing::run_all(context);
  for (const auto& result : results) {
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE(**result) << "fewer than " << kLimit << " jobs ever ran at once";
  }
  EXPECT_EQ(most_running, kLimit);
  EXPECT_EQ(used.size(), std::size_t{kLimit});
}

}  // namespace
}  // namespace qm::async
