#include "async/broadcast.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <stdexcept>
#include <vector>

#include "async/io_harness.hpp"

namespace qm::async {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Feed = Broadcast<int>;

// Everything a receiver holds now, without waiting.
std::vector<Feed::Received> drain(Feed::Receiver& receiver) {
  std::vector<Feed::Received> all;
  while (auto received = receiver.try_recv()) {
    all.push_back(*received);
    if (std::holds_alternative<Feed::Closed>(*received)) break;
  }
  return all;
}

struct CapacityCase {
  std::size_t asked;
  std::size_t rounded;
};

class BroadcastCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(BroadcastCapacityTest, RoundsUpToAPowerOfTwo) {
  EXPECT_EQ(Feed::channel(GetParam().asked).capacity(), GetParam().rounded);
}

INSTANTIATE_TEST_SUITE_P(Capacities, BroadcastCapacityTest,
                         ::testing::Values(CapacityCase{1, 1}, CapacityCase{2, 2}, CapacityCase{3, 4},
                                           CapacityCase{100, 128}, CapacityCase{128, 128},
                                           CapacityCase{129, 256}));

TEST(BroadcastTest, RefusesCapacityZero) { EXPECT_THROW(Feed::channel(0), std::invalid_argument); }

TEST(BroadcastTest, ValuesSentBeforeSubscribingAreNeverSeen) {
  Feed::Sender feed = Feed::channel(8);
  EXPECT_EQ(feed.send(1), 0u) << "no receiver: the value is dropped";
  Feed::Receiver early = feed.subscribe();
  EXPECT_EQ(feed.send(2), 1u);
  Feed::Receiver late = feed.subscribe();
  EXPECT_EQ(feed.send(3), 2u);
  EXPECT_EQ(drain(early), (std::vector<Feed::Received>{2, 3}));
  EXPECT_EQ(drain(late), (std::vector<Feed::Received>{3}));
}

TEST(BroadcastTest, LaggingReceiverLearnsHowManyItMissedAndGoesOnWithTheOldestHeld) {
  Feed::Sender feed = Feed::channel(128);
  Feed::Receiver slow = feed.subscribe();
  Feed::Receiver other = feed.subscribe();
  for (int value = 0; value < 200; ++value) feed.send(value);
  std::vector<Feed::Received> expected{Feed::Lagged{72}};
  for (int value = 72; value < 200; ++value) expected.emplace_back(value);
  EXPECT_EQ(drain(slow), expected);
  EXPECT_EQ(drain(other), expected) << "each receiver keeps its own position";
  feed.send(200);
  EXPECT_EQ(drain(slow), (std::vector<Feed::Received>{200})) << "after the gap the stream goes on normally";
}

TEST(BroadcastTest, ClosesOnlyAfterEveryHeldValueWasRead) {
  auto feed = std::make_optional(Feed::channel(4));
  Feed::Receiver receiver = feed->subscribe();
  Feed::Sender copy = *feed;
  feed->send(1);
  feed->send(2);
  feed.reset();
  EXPECT_EQ(drain(receiver), (std::vector<Feed::Received>{1, 2})) << "a copy of the sender keeps it open";
  { auto dropped = std::move(copy); }
  EXPECT_EQ(drain(receiver), (std::vector<Feed::Received>{Feed::Closed{}}));
}

TEST(BroadcastTest, WaitingReceiversWakeForEachValueAndForTheClose) {
  asio::io_context context;
  auto feed = std::make_optional(Feed::channel(4));
  std::vector<std::vector<Feed::Received>> seen(2);
  for (auto& log : seen) {
    asio::co_spawn(
        context,
        [&log, receiver = feed->subscribe()]() mutable -> asio::awaitable<void> {
          for (;;) {
            log.push_back(co_await receiver.recv());
            if (std::holds_alternative<Feed::Closed>(log.back())) co_return;
          }
        },
        asio::detached);
  }
  testing::run_ready(context);
  feed->send(1);
  testing::run_ready(context);
  feed->send(2);
  feed.reset();
  testing::run_all(context);
  for (const auto& log : seen) EXPECT_EQ(log, (std::vector<Feed::Received>{1, 2, Feed::Closed{}}));
}

// An event stream races recv() against its keep-alive timer; the timer winning must lose no value.
TEST(BroadcastTest, RecvCancelledByATimerLosesNoValue) {
  asio::io_context context;
  Feed::Sender feed = Feed::channel(4);
  Feed::Receiver receiver = feed.subscribe();
  std::vector<int> frames;  // 0 stands for a keep-alive
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer keep_alive(context);
        while (frames.size() < 3) {
          keep_alive.expires_after(std::chrono::milliseconds(1));
          // The operator flattens the alternatives: the value, Lagged, Closed, then the timer's monostate.
          auto next = co_await (receiver.recv() || keep_alive.async_wait(asio::use_awaitable));
          if (std::holds_alternative<std::monostate>(next)) {
            frames.push_back(0);
            if (frames.size() == 1) feed.send(42);  // arrives after the timer won the first round
          } else {
            frames.push_back(std::get<int>(next));
          }
        }
      },
      asio::detached);
  testing::run_all(context);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], 0);
  EXPECT_EQ(frames[1], 42);
}

TEST(BroadcastStressTest, ConcurrentSendersReachEveryReceiverInEachSendersOrder) {
  asio::io_context context;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 100;
  constexpr int kReceivers = 6;
  auto feed =
      std::make_optional(Broadcast<int>::channel(kSenders * kPerSender));  // large enough: nobody lags
  std::atomic<int> complete = 0;
  std::atomic<bool> disordered = false;
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(
        context,
        [&, receiver = feed->subscribe()]() mutable -> asio::awaitable<void> {
          std::vector<int> last(kSenders, -1);
          int count = 0;
          for (;;) {
            auto received = co_await receiver.recv();
            if (!std::holds_alternative<int>(received)) break;
            const int value = std::get<int>(received);
            if (value % kPerSender <= last[value / kPerSender]) disordered = true;
            last[value / kPerSender] = value % kPerSender;
            ++count;
          }
          if (count == kSenders * kPerSender) complete.fetch_add(1);
        },
        asio::detached);
  }
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(
        context,
        [s, tx = *feed]() mutable -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          for (int i = 0; i < kPerSender; ++i) {
            tx.send(s * kPerSender + i);
            co_await asio::post(executor, asio::use_awaitable);
          }
        },
        asio::detached);
  }
  feed.reset();
  testing::run_on_threads(context, 8);
  EXPECT_FALSE(disordered);
  EXPECT_EQ(complete.load(), kReceivers);
}

// Event streams on many threads, each racing recv() against a short keep-alive timer while values
// arrive: whichever side wins a round, no value is lost or repeated.
TEST(BroadcastStressTest, RecvRacedAgainstTimersLosesNothing) {
  asio::io_context context;
  constexpr int kValues = 300;
  constexpr int kStreams = 8;
  auto feed = std::make_optional(Broadcast<int>::channel(kValues));
  std::atomic<int> complete = 0;
  for (int stream = 0; stream < kStreams; ++stream) {
    asio::co_spawn(
        asio::make_strand(context),  // racing needs a strand: asio's cancellation is not thread-safe
        [&, stream, receiver = feed->subscribe()]() mutable -> asio::awaitable<void> {
          asio::steady_timer keep_alive(co_await asio::this_coro::executor);
          int expected = 0;
          for (;;) {
            keep_alive.expires_after(std::chrono::microseconds(stream * 5));
            auto next = co_await (receiver.recv() || keep_alive.async_wait(asio::use_awaitable));
            if (std::holds_alternative<std::monostate>(next)) continue;
            if (!std::holds_alternative<int>(next)) break;
            if (std::get<int>(next) != expected) co_return;
            ++expected;
          }
          if (expected == kValues) complete.fetch_add(1);
        },
        asio::detached);
  }
  asio::co_spawn(
      context,
      [tx = *feed]() mutable -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int value = 0; value < kValues; ++value) {
          tx.send(value);
          co_await asio::post(executor, asio::use_awaitable);
        }
      },
      asio::detached);
  feed.reset();
  testing::run_on_threads(context, 8);
  EXPECT_EQ(complete.load(), kStreams);
}

// CPU time of the calling thread, so that other work on the machine does not count.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

enum class Step { SendOne, CancelEach };

// The least CPU time, over seven rounds (a loaded machine disturbs some), that one send (or cancelling every
// wait) takes while `waiting` receivers wait in recv(), until every receiver has finished.
double cost_with_waiting_receivers(std::size_t waiting, Step step) {
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 7; ++round) {
    asio::io_context io;
    Feed::Sender feed = Feed::channel(4);
    std::vector<asio::cancellation_signal> signals(waiting);
    std::size_t ended = 0;
    for (auto& signal : signals) {
      asio::co_spawn(
          io,
          [&feed, &ended]() -> asio::awaitable<void> {
            Feed::Receiver receiver = feed.subscribe();
            try {
              co_await receiver.recv();
            } catch (const boost::system::system_error&) {
            }
            ++ended;
          },
          asio::bind_cancellation_slot(signal.slot(), asio::detached));
    }
    testing::run_ready(io);  // every receiver now waits
    const double start = thread_cpu_seconds();
    if (step == Step::SendOne) {
      feed.send(1);
    } else {
      // Newest first: a wait found by scanning from the oldest would cost the whole list each time.
      for (auto signal = signals.rbegin(); signal != signals.rend(); ++signal) {
        signal->emit(asio::cancellation_type::terminal);
      }
    }
    // A cancellation reaches the wait through the coroutine's executor: run it, and the wakes, too.
    testing::run_all(io);
    best = std::min(best, thread_cpu_seconds() - start);
    EXPECT_EQ(ended, waiting);
  }
  return best;
}

class BroadcastWaitCost : public ::testing::TestWithParam<Step> {};

// Publishing to n waiting receivers must cost O(n), and cancelling each wait O(1), so that many
// open streams cannot make one publish hold the channel's lock for long. 64 times the receivers
// may cost at most twice 64 times as much; a quadratic wake or cancel costs far more.
TEST_P(BroadcastWaitCost, GrowsLinearlyWithTheWaitingReceivers) {
  const double small = cost_with_waiting_receivers(250, GetParam());
  const double large = cost_with_waiting_receivers(16000, GetParam());
  EXPECT_LT(large, 128 * std::max(small, 1e-6))
      << "250 receivers: " << small << " s, 16000 receivers: " << large << " s";
}

INSTANTIATE_TEST_SUITE_P(Steps, BroadcastWaitCost, ::testing::Values(Step::SendOne, Step::CancelEach),
                         [](const auto& info) {
                           return info.param == Step::SendOne ? "Send" : "CancelEach";
                         });

}  // namespace
}  // namespace qm::async
