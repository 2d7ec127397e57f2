#include "async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "io_harness.hpp"

namespace qm::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts the frames that ended, whichever way they ended.
struct EndCounter {
  std::atomic<int>& ended;
  ~EndCounter() { ++ended; }
};

// Waits on a timer an hour away, so only the cancellation can end it while the test runs.
asio::awaitable<void> wait_long(std::atomic<int>& ended) {
  EndCounter counter{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskGroupTest, StopCancelsEveryRunningTaskAndWaitsForItsEnd) {
  asio::io_context io;
  auto group = TaskGroup::create(io.get_executor());
  std::atomic<int> ended = 0;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(group->spawn(wait_long(ended)));

  std::optional<bool> all_ended;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { all_ended = co_await group->stop(1h); }, asio::detached);
  testing::run_on_threads(io, 4);

  ASSERT_TRUE(all_ended.has_value());
  EXPECT_TRUE(*all_ended);
  EXPECT_EQ(ended, 20);
  EXPECT_EQ(group->running(), 0u);
}

// Swallows the cancellation and goes on until the test lets it end.
asio::awaitable<void> ignore_cancellation_until(std::atomic<bool>& release, std::atomic<bool>& ended) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!release) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ended = true;
}

asio::awaitable<void> mark_ran(bool& ran) {
  ran = true;
  co_return;
}

asio::awaitable<void> throw_at_once() {
  throw std::runtime_error("task failed");
  co_return;
}

asio::awaitable<void> return_at_once() { co_return; }

TEST(TaskGroupTest, StopGivesUpAtTheBoundOnATaskThatIgnoresCancellation) {
  asio::io_context io;
  auto group = TaskGroup::create(io.get_executor());
  std::atomic<bool> release = false;
  std::atomic<bool> ended = false;
  ASSERT_TRUE(group->spawn(ignore_cancellation_until(release, ended)));

  std::optional<bool> all_ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        all_ended = co_await group->stop(20ms);
        release = true;
      },
      asio::detached);
  testing::run_on_threads(io, 2);

  ASSERT_TRUE(all_ended.has_value());
  EXPECT_FALSE(*all_ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(group->running(), 0u);
}

TEST(TaskGroupTest, RefusesSpawnsOnceStoppedAndAStopWithNothingRunningEndsAtOnce) {
  asio::io_context io;
  auto group = TaskGroup::create(io.get_executor());
  std::optional<bool> all_ended;
  bool ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        all_ended = co_await group->stop(1h);
        const bool accepted = group->spawn(mark_ran(ran));
        EXPECT_FALSE(accepted);
      },
      asio::detached);
  testing::run_all(io);
  ASSERT_TRUE(all_ended.has_value());
  EXPECT_TRUE(*all_ended);
  EXPECT_FALSE(ran);
}

TEST(TaskGroupTest, ATaskThatThrowsOrReturnsLeavesTheGroup) {
  asio::io_context io;
  auto group = TaskGroup::create(io.get_executor());
  group->spawn(throw_at_once());
  group->spawn(return_at_once());
  testing::run_all(io);
  EXPECT_EQ(group->running(), 0u);
}

}  // namespace
}  // namespace qm::async
