#include "async/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "async/io_harness.hpp"

namespace qm::async {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

TEST(AsyncSemaphoreStressTest, NeverMoreHoldersThanPermits) {
  asio::io_context context;
  AsyncSemaphore downloads(2);
  std::atomic<int> holding = 0;
  std::atomic<int> most = 0;
  std::atomic<int> finished = 0;
  constexpr int kTasks = 200;
  for (int task = 0; task < kTasks; ++task) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto permit = co_await downloads.acquire();
          const int now = holding.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          holding.fetch_sub(1);
          finished.fetch_add(1);
        },
        asio::detached);
  }
  testing::run_on_threads(context, 8);
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(downloads.available(), 2u);
}

TEST(AsyncSemaphoreTest, PermitsGoInArrivalOrderAndCancelledWaitersTakeNone) {
  asio::io_context context;
  AsyncSemaphore optimizer(1);
  std::optional<AsyncSemaphore::Permit> running = optimizer.try_acquire();
  ASSERT_TRUE(running);
  EXPECT_EQ(optimizer.available(), 0u);
  std::vector<int> order;
  bool gave_up = false;
  // The middle waiter gives up before the permit comes back.
  for (int waiter = 0; waiter < 3; ++waiter) {
    asio::co_spawn(
        context,
        [&, waiter]() -> asio::awaitable<void> {
          if (waiter == 1) {
            asio::steady_timer timer(context, std::chrono::milliseconds(1));
            auto winner = co_await (optimizer.acquire() || timer.async_wait(asio::use_awaitable));
            gave_up = winner.index() == 1;
            co_return;
          }
          auto permit = co_await optimizer.acquire();
          order.push_back(waiter);
        },
        asio::detached);
    testing::run_ready(context);
  }
  EXPECT_FALSE(optimizer.try_acquire()) << "try_acquire must not overtake queued waiters";
  testing::run_until(context, [&] { return gave_up; });  // only the timer can make progress
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(order.empty());

  running.reset();
  testing::run_all(context);
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(optimizer.available(), 1u);
}

}  // namespace
}  // namespace qm::async
