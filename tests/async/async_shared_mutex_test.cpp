#include "async/async_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/io_harness.hpp"

namespace qm::async {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Spawns a coroutine that takes the lock (shared or not), records `name` and keeps the guard in `held`.
void spawn_locker(asio::io_context& context, AsyncSharedMutex& mutex, bool shared, std::string name,
                  std::vector<std::string>& order,
                  std::vector<std::optional<AsyncSharedMutex::Guard>>& writers,
                  std::vector<std::optional<AsyncSharedMutex::SharedGuard>>& readers) {
  asio::co_spawn(
      context,
      [&, shared, name]() -> asio::awaitable<void> {
        if (shared) {
          readers.emplace_back(co_await mutex.lock_shared());
        } else {
          writers.emplace_back(co_await mutex.lock());
        }
        order.push_back(name);
      },
      asio::detached);
  testing::run_ready(context);
}

TEST(AsyncSharedMutexTest, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context context;
  AsyncSharedMutex mutex;
  std::vector<std::string> order;
  std::vector<std::optional<AsyncSharedMutex::Guard>> writers;
  std::vector<std::optional<AsyncSharedMutex::SharedGuard>> readers;
  spawn_locker(context, mutex, true, "r1", order, writers, readers);
  spawn_locker(context, mutex, true, "r2", order, writers, readers);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"})) << "readers share the lock";
  spawn_locker(context, mutex, false, "w", order, writers, readers);
  spawn_locker(context, mutex, true, "r3", order, writers, readers);
  EXPECT_EQ(order.size(), 2u) << "r3 must queue behind the waiting writer";
  EXPECT_FALSE(mutex.try_lock_shared());

  readers[0].reset();
  testing::run_ready(context);
  EXPECT_EQ(order.size(), 2u) << "the writer waits for every reader";
  readers[1].reset();
  testing::run_ready(context);
  EXPECT_EQ(order.back(), "w");
  writers[0].reset();
  testing::run_ready(context);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
  readers[2].reset();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncSharedMutexTest, WriterGivingUpItsPlaceLetsTheReadersBehindItIn) {
  asio::io_context context;
  AsyncSharedMutex mutex;
  std::optional<AsyncSharedMutex::SharedGuard> first_reader = mutex.try_lock_shared();
  bool writer_gave_up = false;
  // The writer's patience ends when the test says so, not after some time that a busy machine
  // could let pass before the reader below has even queued.
  asio::steady_timer patience(context, std::chrono::hours(1));
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto winner = co_await (mutex.lock() || patience.async_wait(asio::as_tuple(asio::use_awaitable)));
        writer_gave_up = winner.index() == 1;
      },
      asio::detached);
  testing::run_ready(context);
  bool reader_in = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto reading = co_await mutex.lock_shared();
        reader_in = true;
      },
      asio::detached);
  testing::run_ready(context);
  EXPECT_FALSE(reader_in);
  patience.cancel();  // the writer gives up while the first reader still holds the lock
  testing::run_all(context);
  EXPECT_TRUE(writer_gave_up);
  EXPECT_TRUE(reader_in) << "the reader stayed blocked behind a writer that had left";
}

TEST(AsyncSharedMutexStressTest, WritersAreAloneAndReadersSeeNoHalfWrite) {
  asio::io_context context;
  AsyncSharedMutex mutex;
  long first = 0;
  long second = 0;  // a write changes both across a suspension; a reader must never see them differ
  std::atomic<int> writers_inside = 0;
  std::atomic<int> readers_inside = 0;
  std::atomic<bool> broken = false;
  std::atomic<long> reads = 0;
  constexpr int kWriters = 16;
  constexpr int kReaders = 48;
  constexpr int kRounds = 30;
  for (int task = 0; task < kWriters + kReaders; ++task) {
    const bool writer = task % 4 == 0 && task / 4 < kWriters;
    asio::co_spawn(
        context,
        [&, writer]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          for (int round = 0; round < kRounds; ++round) {
            if (writer) {
              auto writing = co_await mutex.lock();
              if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) broken = true;
              ++first;
              co_await asio::post(executor, asio::use_awaitable);
              ++second;
              writers_inside.fetch_sub(1);
            } else {
              auto reading = co_await mutex.lock_shared();
              readers_inside.fetch_add(1);
              if (writers_inside.load() != 0 || first != second) broken = true;
              co_await asio::post(executor, asio::use_awaitable);
              readers_inside.fetch_sub(1);
              reads.fetch_add(1);
            }
          }
        },
        asio::detached);
  }
  testing::run_on_threads(context, 8);
  EXPECT_FALSE(broken);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, static_cast<long>(kWriters) * kRounds);
  EXPECT_EQ(reads.load(), static_cast<long>(kReaders) * kRounds);
  EXPECT_TRUE(mutex.try_lock());
}

// Waits given up at random moments race the releases that would grant them: no grant may be lost
// (the lock ends free) and none may be doubled (a writer is always alone).
TEST(AsyncSharedMutexStressTest, WaitsGivenUpWhileLocksChangeHandsLoseNoGrant) {
  asio::io_context context;
  AsyncSharedMutex mutex;
  std::atomic<int> writers_inside = 0;
  std::atomic<int> readers_inside = 0;
  std::atomic<bool> broken = false;
  std::atomic<int> gave_up = 0;
  std::atomic<int> got_in = 0;
  constexpr int kTasks = 48;
  constexpr int kRounds = 40;
  for (int task = 0; task < kTasks; ++task) {
    // Racing two operations needs a strand on a multi-threaded context: asio's cancellation is not
    // thread-safe. The locks themselves are shared across all strands.
    asio::co_spawn(
        asio::make_strand(context),
        [&, task]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          asio::steady_timer patience(executor);
          for (int round = 0; round < kRounds; ++round) {
            patience.expires_after(std::chrono::microseconds((task * 7 + round * 13) % 60));
            const bool writer = (task + round) % 3 == 0;
            if (writer) {
              auto outcome = co_await (mutex.lock() || patience.async_wait(asio::use_awaitable));
              if (outcome.index() == 1) {
                gave_up.fetch_add(1);
                continue;
              }
              if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) broken = true;
              co_await asio::post(executor, asio::use_awaitable);
              writers_inside.fetch_sub(1);
            } else {
              auto outcome = co_await (mutex.lock_shared() || patience.async_wait(asio::use_awaitable));
              if (outcome.index() == 1) {
                gave_up.fetch_add(1);
                continue;
              }
              readers_inside.fetch_add(1);
              if (writers_inside.load() != 0) broken = true;
              co_await asio::post(executor, asio::use_awaitable);
              readers_inside.fetch_sub(1);
            }
            got_in.fetch_add(1);
          }
        },
        asio::detached);
  }
  testing::run_on_threads(context, 8);
  EXPECT_FALSE(broken);
  EXPECT_EQ(gave_up.load() + got_in.load(), kTasks * kRounds);
  EXPECT_TRUE(mutex.try_lock()) << "a grant was lost to a waiter that had given up";
}

}  // namespace
}  // namespace qm::async
