#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "async/io_harness.hpp"

namespace qm::async {
namespace {

namespace asio = boost::asio;

// Waits for the next change and records what changed() answered and the value then seen.
struct ChangeProbe {
  std::optional<bool> changed;
  int value = -1;
};

void spawn_probe(asio::io_context& context, Watch<int>::Receiver& receiver, ChangeProbe& probe) {
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        probe.changed = co_await receiver.changed();
        probe.value = receiver.borrow_and_update();
      },
      asio::detached);
  testing::run_ready(context);
}

TEST(WatchTest, TheValueHeldAtSubscriptionIsNotAChange) {
  asio::io_context context;
  auto [sender, receiver] = Watch<int>::channel(1);
  ChangeProbe probe;
  spawn_probe(context, receiver, probe);
  EXPECT_FALSE(probe.changed) << "the first value must not count as a change";
  EXPECT_TRUE(sender.send(2));
  testing::run_ready(context);
  EXPECT_EQ(probe.changed, true);
  EXPECT_EQ(probe.value, 2);
}

TEST(WatchTest, ChangesMadeWhileNobodyWaitedAreReportedOnceWithTheLatestValue) {
  asio::io_context context;
  auto [sender, receiver] = Watch<int>::channel(0);
  sender.send(1);
  sender.send(2);
  ChangeProbe first;
  spawn_probe(context, receiver, first);
  EXPECT_EQ(first.changed, true);
  EXPECT_EQ(first.value, 2);
  ChangeProbe second;
  spawn_probe(context, receiver, second);
  EXPECT_FALSE(second.changed) << "both sends were seen already";
}

// Shutdown-signal rules: a newer version is reported before the sender's departure; after that the
// departure ends the wait; a receiver that has seen the latest value waits for the sender to go.
TEST(WatchTest, SenderGoneIsReportedAfterTheLastValue) {
  asio::io_context context;
  auto [sender, receiver] = Watch<int>::channel(0);
  std::optional<Watch<int>::Sender> copy(sender);
  sender.send(7);
  { auto dropped = std::move(sender); }
  ChangeProbe last_value;
  spawn_probe(context, receiver, last_value);
  EXPECT_EQ(last_value.changed, true);
  EXPECT_EQ(last_value.value, 7);

  ChangeProbe gone;
  spawn_probe(context, receiver, gone);
  EXPECT_FALSE(gone.changed) << "a copy of the sender is still alive";
  copy.reset();
  testing::run_ready(context);
  EXPECT_EQ(gone.changed, false);

  ChangeProbe after;
  spawn_probe(context, receiver, after);
  EXPECT_EQ(after.changed, false) << "with no sender, changed() answers at once";
}

TEST(WatchTest, SendStoresOnlyWhileAReceiverExistsButReplaceAndModifyAlwaysStore) {
  auto [sender, receiver] = Watch<int>::channel(1);
  Watch<int>::Receiver second = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 2u);
  { auto dropped = std::move(receiver); }
  { auto dropped = std::move(second); }
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_FALSE(sender.send(5));
  EXPECT_EQ(sender.borrow(), 1);
  EXPECT_EQ(sender.send_replace(6), 1);
  sender.send_modify([](int& value) { value += 10; });
  EXPECT_EQ(sender.borrow(), 16);
  Watch<int>::Receiver late = sender.subscribe();
  EXPECT_EQ(late.borrow(), 16);
  EXPECT_FALSE(late.has_changed()) << "a new receiver has seen the value it starts with";
}

TEST(WatchStressTest, ReceiversSeeIncreasingValuesAndEndOnTheLast) {
  asio::io_context context;
  constexpr int kLast = 2000;
  constexpr int kReceivers = 16;
  auto [sender, receiver] = Watch<int>::channel(0);
  std::atomic<int> ended_on_last = 0;
  std::atomic<bool> went_back = false;
  for (int i = 0; i < kReceivers; ++i) {
    asio::co_spawn(
        context,
        [&, rx = receiver]() mutable -> asio::awaitable<void> {
          int previous = rx.borrow_and_update();
          while (co_await rx.changed()) {
            const int value = rx.borrow_and_update();
            if (value < previous) went_back = true;
            previous = value;
          }
          if (previous == kLast) ended_on_last.fetch_add(1);
        },
        asio::detached);
  }
  asio::co_spawn(
      context,
      [&, tx = std::move(sender)]() mutable -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int value = 1; value <= kLast; ++value) {
          tx.send_replace(value);
          if (value % 16 == 0) co_await asio::post(executor, asio::use_awaitable);
        }
      },  // the sender is destroyed with this frame, which ends every receiver's loop
      asio::detached);
  { auto dropped = std::move(receiver); }
  testing::run_on_threads(context, 8);
  EXPECT_FALSE(went_back);
  EXPECT_EQ(ended_on_last.load(), kReceivers);
}

}  // namespace
}  // namespace qm::async
