#include "diagnostics/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "json/writer.hpp"

namespace qm::diagnostics {
namespace {

// A clock that ticks one second per reading, so each entry's time tells its order.
DiagnosticsLog::Clock ticking_clock() {
  auto ticks = std::make_shared<std::atomic<long long>>(0);
  return [ticks] {
    const auto n = ticks->fetch_add(1);
    return text::UtcTime{std::chrono::sys_seconds{std::chrono::seconds{1'700'000'000 + n}}, 0};
  };
}

struct CapacityCase {
  const char* name;
  std::size_t appends;
  std::size_t kept;
  std::string first;  // message of the oldest entry kept
};

class DiagnosticsCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(DiagnosticsCapacity, KeepsTheNewestAndDropsTheOldestFirst) {
  DiagnosticsLog log(DiagnosticsLog::kHostCapacity, ticking_clock());
  for (std::size_t i = 0; i < GetParam().appends; ++i)
    log.append(DiagnosticLevel::info, "entry " + std::to_string(i));
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), GetParam().kept);
  if (entries.empty()) return;
  EXPECT_EQ(entries.front().message, GetParam().first);
  EXPECT_EQ(entries.back().message, "entry " + std::to_string(GetParam().appends - 1));
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].at_utc, entries[i].at_utc);
}

INSTANTIATE_TEST_SUITE_P(Capacity, DiagnosticsCapacity,
                         ::testing::Values(CapacityCase{"Fresh", 0, 0, ""},
                                           CapacityCase{"One", 1, 1, "entry 0"},
                                           CapacityCase{"Full", 500, 500, "entry 0"},
                                           CapacityCase{"OneOver", 501, 500, "entry 1"},
                                           CapacityCase{"ManyTimesOver", 1234, 500, "entry 734"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnosticsLog, CopiesShareEntriesAndSnapshotsAreCopies) {
  DiagnosticsLog log(2, ticking_clock());
  const DiagnosticsLog other = log;
  log.append(DiagnosticLevel::warn, "a");
  const auto before = other.snapshot();
  other.append(DiagnosticLevel::error, "b");
  other.append(DiagnosticLevel::error, "c");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].message, "a") << "an entry survives in a snapshot after the log dropped it";
  const auto after = log.snapshot();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].message, "b");
  EXPECT_EQ(after[1].message, "c");
}

TEST(DiagnosticsLog, ZeroCapacityIsRefused) { EXPECT_THROW(DiagnosticsLog(0), std::invalid_argument); }

TEST(DiagnosticsLog, ConcurrentAppendsAllLandWhole) {
  DiagnosticsLog log(500);
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        log.append(DiagnosticLevel::info, std::to_string(t) + ":" + std::to_string(i), json::Value(i));
        (void)log.snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& entry : entries) seen.insert(entry.message);
  EXPECT_EQ(seen.size(), entries.size());
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].at_utc, entries[i].at_utc);
}

struct JsonCase {
  const char* name;
  DiagnosticLevel level;
  std::optional<json::Value> detail;
  std::string json;
};

class DiagnosticsJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(DiagnosticsJson, WritesSortedKeysAndDetailOnlyWhenGiven) {
  const auto at = text::UtcTime{
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{10}, 250'000'000};
  std::vector<DiagnosticEntry> entries{{at, GetParam().level, "IFX watch read failed", GetParam().detail}};
  EXPECT_EQ(json::write_compact(diagnostics_entry_to_value(entries)), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DiagnosticsJson,
    ::testing::Values(
        JsonCase{
            "NoDetail", DiagnosticLevel::info, std::nullopt,
            R"([{"atUtc":"2026-03-01T10:00:00.250Z","level":"info","message":"IFX watch read failed"}])"},
        JsonCase{
            "NullDetail", DiagnosticLevel::warn, json::Value(nullptr),
            R"([{"atUtc":"2026-03-01T10:00:00.250Z","detail":null,"level":"warn","message":"IFX watch read failed"}])"},
        JsonCase{
            "ObjectDetail", DiagnosticLevel::error, json::Value(json::Object{{"path", "/x"}, {"code", 2}}),
            R"([{"atUtc":"2026-03-01T10:00:00.250Z","detail":{"code":2,"path":"/x"},"level":"error","message":"IFX watch read failed"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnosticsJsonEmpty, EmptyLogIsAnEmptyArray) {
  EXPECT_EQ(json::write_compact(diagnostics_entry_to_value({})), "[]");
}

}  // namespace
}  // namespace qm::diagnostics
