#include "async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "async/io_harness.hpp"

namespace qm::async {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

TEST(AsyncMutexStressTest, ExcludesAcrossSuspensionOnManyThreads) {
  asio::io_context context;
  AsyncMutex mutex;
  int counter = 0;  // plain int: only the lock protects it
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  constexpr int kTasks = 64;
  constexpr int kRounds = 40;
  for (int task = 0; task < kTasks; ++task) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) overlapped = true;
            const int seen = counter;
            // Held across a suspension: another thread may resume this coroutine.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::detached);
  }
  testing::run_on_threads(context, 8);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, ServesWaitersInArrivalOrderAndNoNewcomerOvertakes) {
  asio::io_context context;
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int waiter = 0; waiter < 5; ++waiter) {
    asio::co_spawn(
        context,
        [&, waiter]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(waiter);
        },
        asio::detached);
    testing::run_ready(context);  // each one queues before the next is spawned
  }
  EXPECT_FALSE(mutex.try_lock()) << "try_lock must not barge past queued waiters";
  held.reset();
  EXPECT_FALSE(mutex.try_lock()) << "the lock passes straight to the first waiter";
  testing::run_all(context);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, CancelledWaitLeavesTheQueueAndIsNeverGrantedTheLock) {
  asio::io_context context;
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  bool timer_won = false;
  bool got_lock = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(context, std::chrono::milliseconds(1));
        auto winner = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        timer_won = winner.index() == 1;
        got_lock = winner.index() == 0;
      },
      asio::detached);
  testing::run_all(context);
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(got_lock);
  held.reset();
  EXPECT_TRUE(mutex.try_lock()) << "a cancelled waiter must not keep the lock";
}

TEST(AsyncMutexTest, GuardIsReleasedWhenTheHolderThrows) {
  asio::io_context context;
  AsyncMutex mutex;
  std::exception_ptr failure;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        throw std::runtime_error("save failed");
      },
      [&](std::exception_ptr error) { failure = error; });
  testing::run_all(context);
  EXPECT_TRUE(failure);
  EXPECT_TRUE(mutex.try_lock());
}

// The waiting coroutine owns a handle to the mutex, as handlers own AppState: destroying the context
// must destroy the waiting frame (no leak, no later resumption into a dead context).
TEST(AsyncMutexTest, WaiterOfADestroyedContextIsDestroyedNotResumed) {
  auto mutex = std::make_shared<AsyncMutex>();
  std::optional<AsyncMutex::Guard> held = mutex->try_lock();
  auto resumed = std::make_shared<bool>(false);
  std::weak_ptr<bool> frame_alive = resumed;
  {
    asio::io_context context;
    asio::co_spawn(
        context,
        [mutex, resumed]() -> asio::awaitable<void> {
          auto guard = co_await mutex->lock();
          *resumed = true;
        },
        asio::detached);
    testing::run_ready(context);
    resumed.reset();
  }
  EXPECT_TRUE(frame_alive.expired()) << "the waiting frame outlived its context";
  held.reset();
  EXPECT_TRUE(mutex->try_lock()) << "the lock must not go to the dead waiter";
}

// The lock was already handed to a waiter whose context never ran it again: the grant comes back.
TEST(AsyncMutexTest, GrantToAWaiterThatNeverResumesIsGivenBack) {
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  bool resumed = false;
  {
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          resumed = true;
        },
        asio::detached);
    testing::run_ready(context);
    held.reset();  // grants the waiter; its resumption is queued on `context`, which never runs again
  }
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace qm::async
