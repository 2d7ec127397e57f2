#include "input/input_guard.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace qm::input {
namespace {

using namespace std::chrono_literals;

const MonotonicTime kStart{std::chrono::hours(1000)};

InputEvent read(const std::string& text) {
  auto event = json::from_text<InputEvent>(text);
  EXPECT_TRUE(event) << text;
  return event ? *event : InputEvent{};
}

std::string body(std::string_view event_id, std::uint64_t sequence, std::string extra = "",
                 std::string sent = "2026-03-01T10:00:00.25Z", int value = 1) {
  return R"({"kind":"HalvexMRButtonInputEvent","schemaVersion":"1",)"
         R"("projectUuid":"6f1c2b7e-3a4d-4e5f-8a9b-0c1d2e3f4a5b","buttonUuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
         R"("value":)" +
         std::to_string(value) + R"(,"sequence":)" + std::to_string(sequence) + R"(,"sentAtUtc":")" + sent +
         R"(","eventId":")" + std::string(event_id) + "\"" + extra + "}";
}

// "new", "replay", "reused" or "stale".
std::string verdict(InputEventGuard& guard, const std::string& text, MonotonicTime now) {
  auto checked = check_input_event_guard(guard, read(text), now);
  if (checked) return *checked ? "replay" : "new";
  return checked.error() == InputGuardError::EventIdReused ? "reused" : "stale";
}

constexpr std::string_view kA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kB = "21111111-2222-4333-8444-555555555555";
constexpr std::string_view kC = "31111111-2222-4333-8444-555555555555";

TEST(InputEventFingerprint, CanonicalTextIsBuiltFromParsedValues) {
  const InputEvent event = read(body(kA, 7, R"(,"source":"pad\n1")"));
  EXPECT_EQ(
      input_event_canonical_json(event),
      R"({"kind":"HalvexMRButtonInputEvent","schemaVersion":"1","projectUuid":"6f1c2b7e-3a4d-4e5f-8a9b-0c1d2e3f4a5b",)"
      R"("buttonUuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","value":1,"sequence":7,)"
      R"("sentAtUtc":"2026-03-01T10:00:00.250Z","eventId":"11111111-2222-4333-8444-555555555555","source":"pad\n1"})");
  EXPECT_EQ(input_event_fingerprint(event).size(), 64u);
}

TEST(InputEventReading, RefusesWhatIsNotAnEvent) {
  EXPECT_FALSE(json::from_text<InputEvent>(body(kA, 1, "", "2026-03-01T10:00:00Z", 256)));
  EXPECT_FALSE(json::from_text<InputEvent>(body(kA, 1, R"(,"eventId":"x")")));  // twice
  auto number_version = body(kA, 1);
  number_version.replace(number_version.find(R"("1")"), 3, "1");
  EXPECT_FALSE(json::from_text<InputEvent>(number_version));
  EXPECT_TRUE(json::from_text<InputEvent>(body(kA, 1, "", "2026-03-01T10:00:00Z", 255)));
}

// Each row: a first accepted event, then a second one at `after`, and the second's verdict.
struct GuardRow {
  const char* name;
  std::string first;
  std::string second;
  std::chrono::seconds after;
  std::optional<bool> replay;  // none: refused with `error`
  InputGuardError error = InputGuardError::EventIdReused;
};

class GuardTable : public ::testing::TestWithParam<GuardRow> {};

TEST_P(GuardTable, SecondEventVerdict) {
  const GuardRow& row = GetParam();
  InputEventGuard guard;
  ASSERT_EQ(verdict(guard, row.first, kStart), "new");
  auto verdict = check_input_event_guard(guard, read(row.second), kStart + row.after);
  if (row.replay) {
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, *row.replay);
  } else {
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), row.error);
  }
}

const std::string kUpper = [] {
  std::string text =
      body("11111111-2222-4333-8444-555555555555", 5, R"(,"ignored":true)", "2026-03-01T11:00:00.25+01:00");
  for (const char* id : {"6f1c2b7e-3a4d-4e5f-8a9b-0c1d2e3f4a5b", "11111111-2222-4333-8444-555555555555"}) {
    auto at = text.find(id);
    for (std::size_t i = at; i < at + 36; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
  }
  return text;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardTable,
    ::testing::Values(
        GuardRow{"ExactResend", body(kA, 5), body(kA, 5), 0s, true},
        GuardRow{"ResendWrittenDifferently", body(kA, 5), kUpper, 0s, true},
        GuardRow{"AbsentAndNullSourceAreOne", body(kA, 5), body(kA, 5, R"(,"source":null)"), 0s, true},
        GuardRow{"ReusedIdOtherValue", body(kA, 5), body(kA, 6, "", "2026-03-01T10:00:00.25Z", 0), 0s,
                 std::nullopt},
        GuardRow{"ReusedIdOtherTime", body(kA, 5), body(kA, 9, "", "2026-03-01T10:00:01Z"), 0s, std::nullopt},
        GuardRow{"SameSequence", body(kA, 6), body(kB, 6), 0s, std::nullopt, InputGuardError::SequenceStale},
        GuardRow{"LowerSequence", body(kA, 5), body(kB, 3), 0s, std::nullopt, InputGuardError::SequenceStale},
        GuardRow{"HigherSequence", body(kA, 5), body(kB, 6), 0s, false},
        GuardRow{"OtherSourceIsOtherStream", body(kA, 5), body(kB, 3, R"(,"source":"pad")"), 0s, false},
        GuardRow{"EmptySourceSharesTheStream", body(kA, 5), body(kB, 3, R"(,"source":"")"), 0s, std::nullopt,
                 InputGuardError::SequenceStale},
        GuardRow{"StreamAt600sStillRemembered", body(kA, 5), body(kB, 3), 600s, std::nullopt,
                 InputGuardError::SequenceStale},
        GuardRow{"StreamAt601sForgotten", body(kA, 5), body(kB, 3), 601s, false},
        GuardRow{"IdAt600sStillRemembered", body(kA, 5), body(kA, 9, "", "2026-03-01T10:00:09Z"), 600s,
                 std::nullopt},
        GuardRow{"IdAt601sReusable", body(kA, 5), body(kA, 9, "", "2026-03-01T10:00:09Z"), 601s, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputEventGuard, ReplayDoesNotExtendTheMemoryAndExpiredEntriesAreDropped) {
  InputEventGuard guard;
  ASSERT_EQ(verdict(guard, body(kA, 5), kStart), "new");
  EXPECT_EQ(verdict(guard, body(kA, 5), kStart + 500s), "replay");
  // 601 s after the first acceptance the id is forgotten, though its replay came later.
  EXPECT_EQ(verdict(guard, body(kC, 1, R"(,"source":"other")"), kStart + 601s), "new");
  EXPECT_EQ(guard.remembered_events(), 1u);
  EXPECT_EQ(guard.remembered_streams(), 1u);
}

TEST(InputEventGuard, StreamKeyHoldsADigestNotTheSourceText) {
  InputEventGuard guard;
  const std::string long_source(100'000, 'x');
  ASSERT_EQ(verdict(guard, body(kA, 1, R"(,"source":")" + long_source + "\""), kStart), "new");
  // Only the digest is kept: the same stream is still recognised.
  EXPECT_EQ(verdict(guard, body(kB, 1, R"(,"source":")" + long_source + "\""), kStart), "stale");
}

net::PeerAddress v4(std::uint8_t last, std::uint16_t port = 1000) {
  return net::PeerAddress::v4({127, 0, 0, last}, port);
}

TEST(InputRateLimiter, CountsAcceptedRequestsPerAddressOverSixtySeconds) {
  InputRateLimiter limiter(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(check_input_rate_limit(limiter, v4(1, 1000 + i), kStart + i * 1s));
  EXPECT_FALSE(check_input_rate_limit(limiter, v4(1), kStart + 59s));  // refused, not counted
  EXPECT_TRUE(check_input_rate_limit(limiter, v4(2), kStart + 59s));   // another peer
  // The first reading is exactly 60 s old at kStart+60s: it stays.
  EXPECT_FALSE(check_input_rate_limit(limiter, v4(1), kStart + 60s));
  EXPECT_TRUE(check_input_rate_limit(limiter, v4(1), kStart + 60s + 1ns));
  EXPECT_EQ(limiter.readings(v4(1)), 3u);
}

TEST(InputRateLimiter, MappedAddressIsItsOwnPeerAndZeroRefusesAll) {
  InputRateLimiter limiter(1);
  std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_TRUE(check_input_rate_limit(limiter, v4(1), kStart));
  EXPECT_TRUE(check_input_rate_limit(limiter, net::PeerAddress::v6(mapped, 1), kStart));
  EXPECT_FALSE(check_input_rate_limit(limiter, v4(1), kStart));
  InputRateLimiter closed(0);
  EXPECT_FALSE(check_input_rate_limit(closed, v4(1), kStart));
  EXPECT_EQ(closed.peers(), 0u);
}

TEST(InputRateLimiter, WindowsThatEmptyAreDroppedWithTheirPeer) {
  InputRateLimiter limiter(10);
  for (std::uint8_t peer = 1; peer <= 100; ++peer)
    ASSERT_TRUE(check_input_rate_limit(limiter, v4(peer), kStart));
  EXPECT_EQ(limiter.peers(), 100u);
  ASSERT_TRUE(check_input_rate_limit(limiter, v4(200), kStart + 61s));
  EXPECT_EQ(limiter.peers(), 1u);
}

}  // namespace
}  // namespace qm::input
