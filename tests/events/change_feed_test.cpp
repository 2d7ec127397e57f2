// The change feed: what a subscriber sees, what a late or slow one misses, and the event's JSON.

#include "events/change_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>
#include <vector>

#include "json/writer.hpp"

namespace qm::events {
namespace {

using Received = ChangeFeed::Channel::Received;
using Lagged = ChangeFeed::Channel::Lagged;

// What a receiver holds right now: event payload numbers, and -missed for a gap.
std::vector<long long> drain(ChangeFeed::Channel::Receiver& receiver) {
  std::vector<long long> seen;
  while (std::optional<Received> received = receiver.try_recv()) {
    if (const auto* event = std::get_if<ChangeEvent>(&*received)) {
      seen.push_back(static_cast<long long>(event->payload.find("n")->as_uint()));
    } else if (const auto* lagged = std::get_if<Lagged>(&*received)) {
      seen.push_back(-static_cast<long long>(lagged->missed));
    } else {
      break;
    }
  }
  return seen;
}

void publish_numbers(ChangeFeed& feed, int from, int to) {
  for (int n = from; n < to; ++n) publish_change(feed, "scene", json::Object{{"n", n}});
}

std::vector<long long> numbers(long long from, long long to) {
  std::vector<long long> out;
  for (long long n = from; n < to; ++n) out.push_back(n);
  return out;
}

TEST(ChangeFeed, StartsWithoutSubscriberAndDropsWhatNobodyHears) {
  ChangeFeed feed = create_change_feed(ChangeFeed::kCapacity);
  EXPECT_EQ(feed.receiver_count(), 0u);
  EXPECT_EQ(feed.sender().capacity(), 128u);
  publish_numbers(feed, 0, 3);  // no one listens: dropped, no failure
  auto late = feed.subscribe();
  publish_numbers(feed, 3, 5);
  EXPECT_EQ(drain(late), numbers(3, 5));
}

TEST(ChangeFeed, EverySubscriberSeesEveryEventOnceInOrder) {
  ChangeFeed feed = create_change_feed(ChangeFeed::kCapacity);
  auto first = feed.subscribe();
  auto second = feed.subscribe();
  EXPECT_EQ(feed.receiver_count(), 2u);
  publish_numbers(feed, 0, 50);
  EXPECT_EQ(drain(first), numbers(0, 50));
  EXPECT_EQ(drain(second), numbers(0, 50));
  EXPECT_TRUE(drain(first).empty());
}

TEST(ChangeFeed, DroppingReceiverUnsubscribes) {
  ChangeFeed feed = create_change_feed(ChangeFeed::kCapacity);
  for (int i = 0; i < 1000; ++i) {
    auto receiver = feed.subscribe();
    publish_numbers(feed, i, i + 1);
  }
  EXPECT_EQ(feed.receiver_count(), 0u);
}

struct LagCase {
  const char* name;
  int published;
  std::vector<long long> seen;  // -missed for the gap, then the numbers
};

class ChangeFeedLag : public ::testing::TestWithParam<LagCase> {};

// A subscriber that does not read keeps only the newest 128; the rest are one gap, then it goes on.
TEST_P(ChangeFeedLag, SlowSubscriberLosesOnlyItsOldestEvents) {
  const LagCase& c = GetParam();
  ChangeFeed feed = create_change_feed(ChangeFeed::kCapacity);
  auto slow = feed.subscribe();
  auto quick = feed.subscribe();
  std::vector<long long> quick_seen;
  for (int n = 0; n < c.published; ++n) {
    publish_numbers(feed, n, n + 1);
    for (long long seen : drain(quick)) quick_seen.push_back(seen);
  }
  EXPECT_EQ(drain(slow), c.seen);
  // The slow one costs the quick one nothing.
  EXPECT_EQ(quick_seen, numbers(0, c.published));
  publish_numbers(feed, c.published, c.published + 1);
  EXPECT_EQ(drain(slow), numbers(c.published, c.published + 1));
}

std::vector<long long> gap_then(long long missed, long long from, long long to) {
  std::vector<long long> out{-missed};
  for (long long n : numbers(from, to)) out.push_back(n);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeFeedLag,
                         ::testing::Values(LagCase{"Exactly128", 128, numbers(0, 128)},
                                           LagCase{"OneOver", 129, gap_then(1, 1, 129)},
                                           LagCase{"TwoHundred", 200, gap_then(72, 72, 200)},
                                           LagCase{"Thousand", 1000, gap_then(872, 872, 1000)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeFeed, CapacityIsRaisedToAPowerOfTwo) {
  EXPECT_EQ(create_change_feed(1).sender().capacity(), 1u);
  EXPECT_EQ(create_change_feed(100).sender().capacity(), 128u);
  EXPECT_EQ(create_change_feed(129).sender().capacity(), 256u);
}

TEST(ChangeFeed, PublishStampsTheCurrentUtcTime) {
  ChangeFeed feed = create_change_feed(ChangeFeed::kCapacity);
  auto receiver = feed.subscribe();
  const text::UtcTime before = text::UtcTime::now();
  publish_change(feed, "workspace", json::Object{{"projectId", "demo"}, {"projectName", nullptr}});
  const text::UtcTime after = text::UtcTime::now();
  std::optional<Received> received = receiver.try_recv();
  ASSERT_TRUE(received);
  const auto& event = std::get<ChangeEvent>(*received);
  EXPECT_EQ(event.kind, "workspace");
  EXPECT_LE(before, event.at_utc);
  EXPECT_LE(event.at_utc, after);
  EXPECT_EQ(json::write_compact(event.payload), R"({"projectId":"demo","projectName":null})");
}

struct JsonCase {
  const char* name;
  std::uint32_t nanoseconds;
  json::Value payload;
  const char* expected;
};

class ChangeEventJson : public ::testing::TestWithParam<JsonCase> {};

// Members in declared order (not the sorted order of free-form objects), payload keys sorted, the
// time with as many fraction digits as it needs.
TEST_P(ChangeEventJson, WritesKindTimeAndPayloadInThatOrder) {
  const JsonCase& c = GetParam();
  using namespace std::chrono;
  const text::UtcTime at{sys_days{2026y / March / 1} + 10h + 15min + 30s, c.nanoseconds};
  EXPECT_EQ(write_change_event(ChangeEvent{"triggerGraph", at, c.payload}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeEventJson,
    ::testing::Values(
        JsonCase{
            "WholeSecond", 0, json::Object{{"revision", 7}, {"lane", "draft"}},
            R"({"kind":"triggerGraph","atUtc":"2026-03-01T10:15:30Z","payload":{"lane":"draft","revision":7}})"},
        JsonCase{"Milliseconds", 250'000'000, json::Object{},
                 R"({"kind":"triggerGraph","atUtc":"2026-03-01T10:15:30.250Z","payload":{}})"},
        JsonCase{
            "Microseconds", 250'100'000, json::Object{{"b", nullptr}, {"a", "x\ny"}},
            R"({"kind":"triggerGraph","atUtc":"2026-03-01T10:15:30.250100Z","payload":{"a":"x\ny","b":null}})"},
        JsonCase{"Nanoseconds", 1, json::Object{},
                 R"({"kind":"triggerGraph","atUtc":"2026-03-01T10:15:30.000000001Z","payload":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::events
