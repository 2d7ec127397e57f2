// The dispatch tracker: recording, the 512-record limit, acknowledgements and state reports, and
// the summary with its timeouts, on a clock the test moves.

#include "dispatch/dispatch_tracker.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::dispatch {
namespace {

using namespace std::chrono_literals;

class Tracker : public ::testing::Test {
 protected:
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                              1000s);
  DispatchTracker tracker{[now = now_] { return *now; }};

  void advance(std::chrono::steady_clock::duration by) { *now_ += by; }
  void record(const std::string& id, std::uint64_t revision = 7, std::uint64_t sequence = 1) {
    tracker.record_pending_dispatch(id, revision, sequence, "lamp", "setVisibility");
  }
  static RuntimeAckRequest ack(std::string id, bool accepted = true) {
    RuntimeAckRequest report;
    report.kind = std::string(kRuntimeAckKind);
    report.version = 1;
    report.dispatch_id = std::move(id);
    report.controller_id = "controller";
    report.accepted = accepted;
    return report;
  }
  static RuntimeStateRequest state(std::optional<std::string> id,
                                   json::Value observed = json::Object{{"on", true}}) {
    RuntimeStateRequest report;
    report.kind = std::string(kRuntimeStateKind);
    report.version = 1;
    report.dispatch_id = std::move(id);
    report.controller_id = "controller";
    report.observed_state = std::move(observed);
    return report;
  }
  DispatchState state_of(const std::string& id) const { return tracker.find(id)->state; }
};

TEST_F(Tracker, RecordingAgainKeepsTheRecordAndRenewsItsDeadline) {
  record("a");
  ASSERT_TRUE(tracker.apply_runtime_ack(ack("a")));
  advance(4s);
  tracker.record_pending_dispatch("a", 99, 99, "other", "other");
  const DispatchRecord& kept = *tracker.find("a");
  EXPECT_EQ(kept.attempts, 2u);
  EXPECT_EQ(kept.state, DispatchState::Acked);
  EXPECT_EQ(kept.graph_revision, 7u);
  EXPECT_EQ(kept.target_object_id, "lamp");
  EXPECT_EQ(kept.deadline, *now_ + 5s);
}

// Ids are digests, so their byte order is unrelated to age: the limit must go by recording order.
TEST_F(Tracker, LimitEvictsTheOldestFinishedRecordThenTheOldestPending) {
  // "m0" .. recorded first; ids chosen so that the newest one has the smallest id.
  for (int i = 0; i < 512; ++i) record("m" + std::to_string(1000 + i));
  ASSERT_TRUE(tracker.apply_runtime_ack(ack("m1005")));  // finished, though not the oldest
  record("a-newest");                                    // smallest id of all
  EXPECT_EQ(tracker.size(), 512u);
  EXPECT_EQ(tracker.find("m1005"), nullptr);
  EXPECT_NE(tracker.find("m1000"), nullptr);
  ASSERT_NE(tracker.find("a-newest"), nullptr);
  EXPECT_TRUE(tracker.apply_runtime_ack(ack("a-newest")));

  // No finished record left besides the newest: the oldest pending one goes, never the new one.
  record("0-smaller-still");
  EXPECT_EQ(tracker.size(), 512u);
  EXPECT_EQ(tracker.find("a-newest"), nullptr);  // finished goes first
  record("00-even-smaller");
  EXPECT_EQ(tracker.find("m1000"), nullptr);
  EXPECT_NE(tracker.find("00-even-smaller"), nullptr);
  EXPECT_NE(tracker.find("0-smaller-still"), nullptr);
}

// Every way a record changes its age or state must move it to where eviction looks for it: a
// record sent again is young again, and one that timed out or was observed counts as finished.
TEST_F(Tracker, LimitFollowsRecordsSentAgainTimedOutAndObserved) {
  for (int i = 0; i < 512; ++i) record("m" + std::to_string(1000 + i));
  record("m1000");  // the oldest, sent again: now the newest
  ASSERT_TRUE(tracker.apply_runtime_state(state("m1300")));
  record("n1");
  EXPECT_EQ(tracker.find("m1300"), nullptr);  // observed: finished, so it goes first
  record("n2");
  EXPECT_EQ(tracker.find("m1001"), nullptr);  // then the oldest pending, not the one sent again
  EXPECT_NE(tracker.find("m1000"), nullptr);

  advance(6s);
  EXPECT_EQ(tracker.summarize_runtime_dispatch().timed_out, 512u);
  record("y");  // the oldest timed-out record, m1002, makes room
  ASSERT_TRUE(tracker.apply_runtime_ack(ack("y")));
  record("z");  // timed out counts as finished and is older than the acknowledged "y"
  EXPECT_EQ(tracker.find("m1003"), nullptr);
  EXPECT_NE(tracker.find("y"), nullptr);
}

struct ReportCase {
  std::string name;
  std::function<void(DispatchTracker&)> before;  // after "d" was recorded at revision 7, sequence 1
  std::function<Expected<void, RuntimeReportError>(DispatchTracker&)> report;
  std::optional<RuntimeReportError> refusal;
  DispatchState after;
};

class TrackerReports : public ::testing::TestWithParam<ReportCase> {};

RuntimeAckRequest ack_for(std::string id, bool accepted = true) {
  RuntimeAckRequest report;
  report.kind = std::string(kRuntimeAckKind);
  report.version = 1;
  report.dispatch_id = std::move(id);
  report.accepted = accepted;
  return report;
}
RuntimeStateRequest state_for(std::optional<std::string> id) {
  RuntimeStateRequest report;
  report.kind = std::string(kRuntimeStateKind);
  report.version = 1;
  report.dispatch_id = std::move(id);
  report.observed_state = json::Object{{"on", true}};
  return report;
}

TEST_P(TrackerReports, MoveOrRefuse) {
  const ReportCase& c = GetParam();
  DispatchTracker tracker([] { return std::chrono::steady_clock::time_point{} + 1000s; });
  tracker.record_pending_dispatch("d", 7, 1, "lamp", "setVisibility");
  if (c.before) c.before(tracker);
  const DispatchRecord before = *tracker.find("d");
  auto result = c.report(tracker);
  if (c.refusal) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.refusal);
    EXPECT_EQ(tracker.find("d")->last_status, before.last_status);
    EXPECT_EQ(tracker.find("d")->last_observed_state, before.last_observed_state);
  } else {
    EXPECT_TRUE(result);
  }
  EXPECT_EQ(tracker.find("d")->state, c.after);
}

const auto kAckedFirst = [](DispatchTracker& t) { ASSERT_TRUE(t.apply_runtime_ack(ack_for("d"))); };
const auto kFailedFirst = [](DispatchTracker& t) { ASSERT_TRUE(t.apply_runtime_ack(ack_for("d", false))); };
const auto kObservedFirst = [](DispatchTracker& t) { ASSERT_TRUE(t.apply_runtime_state(state_for("d"))); };

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerReports,
    ::testing::Values(
        ReportCase{"AcceptedAck", nullptr, [](auto& t) { return t.apply_runtime_ack(ack_for("d")); },
                   std::nullopt, DispatchState::Acked},
        ReportCase{"RefusedAck", nullptr, [](auto& t) { return t.apply_runtime_ack(ack_for("d", false)); },
                   std::nullopt, DispatchState::Failed},
        ReportCase{"AckWithObservedState", nullptr,
                   [](auto& t) {
                     auto r = ack_for("d");
                     r.observed_state = json::Object{{"on", true}};
                     return t.apply_runtime_ack(std::move(r));
                   },
                   std::nullopt, DispatchState::Observed},
        ReportCase{"AckWithStateKind", nullptr,
                   [](auto& t) {
                     auto r = ack_for("d");
                     r.kind = std::string(kRuntimeStateKind);
                     return t.apply_runtime_ack(std::move(r));
                   },
                   RuntimeReportError::UnsupportedContract, DispatchState::Pending},
        ReportCase{"AckVersionTwo", nullptr,
                   [](auto& t) {
                     auto r = ack_for("d");
                     r.version = 2;
                     return t.apply_runtime_ack(std::move(r));
                   },
                   RuntimeReportError::UnsupportedContract, DispatchState::Pending},
        ReportCase{"AckUnknown", nullptr, [](auto& t) { return t.apply_runtime_ack(ack_for("x")); },
                   RuntimeReportError::UnknownDispatch, DispatchState::Pending},
        ReportCase{"AckSequenceDiffers", nullptr,
                   [](auto& t) {
                     auto r = ack_for("d");
                     r.graph_revision = 7;
                     r.sequence = 2;
                     return t.apply_runtime_ack(std::move(r));
                   },
                   RuntimeReportError::RevisionMismatch, DispatchState::Pending},
        ReportCase{"SecondAckAfterFailure", kFailedFirst,
                   [](auto& t) { return t.apply_runtime_ack(ack_for("d")); }, RuntimeReportError::Replay,
                   DispatchState::Failed},
        ReportCase{"StateAfterFailedAck", kFailedFirst,
                   [](auto& t) { return t.apply_runtime_state(state_for("d")); }, std::nullopt,
                   DispatchState::Observed},
        ReportCase{"StateAfterAck", kAckedFirst,
                   [](auto& t) { return t.apply_runtime_state(state_for("d")); }, std::nullopt,
                   DispatchState::Observed},
        ReportCase{"SecondState", kObservedFirst,
                   [](auto& t) { return t.apply_runtime_state(state_for("d")); }, RuntimeReportError::Replay,
                   DispatchState::Observed},
        ReportCase{"AckAfterState", kObservedFirst, [](auto& t) { return t.apply_runtime_ack(ack_for("d")); },
                   RuntimeReportError::Replay, DispatchState::Observed},
        ReportCase{"StateWithoutDispatchId", nullptr,
                   [](auto& t) { return t.apply_runtime_state(state_for(std::nullopt)); },
                   RuntimeReportError::MissingDispatchId, DispatchState::Pending},
        ReportCase{"StateWithAckKind", nullptr,
                   [](auto& t) {
                     auto r = state_for(std::nullopt);
                     r.kind = std::string(kRuntimeAckKind);
                     return t.apply_runtime_state(std::move(r));
                   },
                   RuntimeReportError::UnsupportedContract, DispatchState::Pending},
        ReportCase{"StateRevisionDiffers", nullptr,
                   [](auto& t) {
                     auto r = state_for("d");
                     r.graph_revision = 8;
                     return t.apply_runtime_state(std::move(r));
                   },
                   RuntimeReportError::RevisionMismatch, DispatchState::Pending}),
    [](const auto& info) { return info.param.name; });

TEST_F(Tracker, StateReportKeepsTheFailedAcknowledgementsTexts) {
  record("d");
  auto refused = ack("d", false);
  refused.status = "rejected";
  refused.message = "busy";
  ASSERT_TRUE(tracker.apply_runtime_ack(std::move(refused)));
  ASSERT_TRUE(tracker.apply_runtime_state(state("d", json::Value())));
  const DispatchRecord& record = *tracker.find("d");
  EXPECT_EQ(record.state, DispatchState::Observed);
  EXPECT_EQ(record.last_status, "rejected");
  EXPECT_EQ(record.last_message, "busy");
  EXPECT_EQ(record.last_observed_state, json::Value());
}

TEST_F(Tracker, LateAckIsAcceptedUntilASummaryTimesTheDispatchOut) {
  record("late");
  record("timed");
  advance(10s);
  EXPECT_TRUE(tracker.apply_runtime_ack(ack("late")));
  const RuntimeDispatchSummary summary = tracker.summarize_runtime_dispatch();
  EXPECT_EQ(summary.acked, 1u);
  EXPECT_EQ(summary.timed_out, 1u);
  EXPECT_EQ(tracker.find("timed")->last_status, "timeout");
  auto after = tracker.apply_runtime_ack(ack("timed"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), RuntimeReportError::Replay);
  EXPECT_TRUE(tracker.apply_runtime_state(state("timed")));
}

TEST_F(Tracker, DeadlineIsFiveSecondsInclusive) {
  record("d");
  advance(5s - 1ns);
  EXPECT_EQ(tracker.summarize_runtime_dispatch().pending, 1u);
  advance(1ns);
  EXPECT_EQ(tracker.summarize_runtime_dispatch().timed_out, 1u);
}

TEST_F(Tracker, SummaryListsTheTwentyFiveMostRecentlyRecordedNewestFirst) {
  EXPECT_EQ(json::write_compact(tracker.summarize_runtime_dispatch().to_value()),
            R"({"acked":0,"failed":0,"observed":0,"pending":0,"recent":[],"timedOut":0})");
  for (int i = 0; i < 30; ++i) record("z" + std::to_string(100 - i));  // newest has the smallest id
  record("z95");                                                       // recorded again: now the newest
  const RuntimeDispatchSummary summary = tracker.summarize_runtime_dispatch();
  ASSERT_EQ(summary.recent.size(), 25u);
  EXPECT_EQ(summary.recent[0].dispatch_id, "z95");
  EXPECT_EQ(summary.recent[1].dispatch_id, "z71");
  EXPECT_EQ(summary.recent[24].dispatch_id, "z94");
  EXPECT_EQ(summary.pending, 30u);
}

TEST_F(Tracker, SummaryJsonHasSortedKeysAndNulls) {
  record("d", 3, 4);
  auto accepted = ack("d");
  accepted.status = "ok";
  ASSERT_TRUE(tracker.apply_runtime_ack(std::move(accepted)));
  EXPECT_EQ(json::write_compact(tracker.summarize_runtime_dispatch().to_value()),
            R"({"acked":1,"failed":0,"observed":0,"pending":0,"recent":[{"actionKind":"setVisibility",)"
            R"("attempts":1,"dispatchId":"d","graphRevision":3,"lastMessage":null,"lastObservedState":null,)"
            R"("lastStatus":"ok","sequence":4,"status":"acked","targetObjectId":"lamp"}],"timedOut":0})");
}

struct ReportBodyCase {
  std::string name;
  std::string body;
  std::string error;  // empty: reads
};

class ReportBodies : public ::testing::TestWithParam<ReportBodyCase> {};

TEST_P(ReportBodies, ReadOrNameTheirRecord) {
  const ReportBodyCase& c = GetParam();
  const bool ack_body = c.name.starts_with("Ack");
  const std::string error =
      ack_body ? (json::from_text<RuntimeAckRequest>(c.body, json::kRequestBodyReadOptions)
                      ? ""
                      : json::from_text<RuntimeAckRequest>(c.body, json::kRequestBodyReadOptions)
                            .error()
                            .display())
               : (json::from_text<RuntimeStateRequest>(c.body, json::kRequestBodyReadOptions)
                      ? ""
                      : json::from_text<RuntimeStateRequest>(c.body, json::kRequestBodyReadOptions)
                            .error()
                            .display());
  if (c.error.empty())
    EXPECT_EQ(error, "");
  else
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportBodies,
    ::testing::Values(
        ReportBodyCase{"AckWithoutAccepted",
                       R"({"kind":"k","version":1,"dispatchId":"d","controllerId":"c"})",
                       "missing field `accepted`"},
        ReportBodyCase{
            "AckComplete",
            R"({"kind":"k","version":1,"dispatchId":"d","controllerId":"c","accepted":true,"extra":1})", ""},
        ReportBodyCase{"StateWithoutObservedState", R"({"kind":"k","version":1,"controllerId":"c"})",
                       "missing field `observedState`"},
        ReportBodyCase{
            "StateWithNullObservedState",
            R"({"kind":"k","version":1,"controllerId":"c","observedState":null,"dispatchId":null})", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::dispatch
