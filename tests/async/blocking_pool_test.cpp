#include "async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace qm::async
