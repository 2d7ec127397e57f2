// POST /v1/input over real HTTP: the answer table in step order with the state each answer
// leaves, and presses that reach the fake runtime in the order they passed the guard.

#include <gtest/gtest.h>

#include "dispatch/http_dispatcher.hpp"
#include "http/dispatch_routes_fixture.hpp"
#include "input/press_dispatch.hpp"
#include "persistence/document.hpp"
#include "support/fake_runtime.hpp"
#include "support/wait_for.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/store.hpp"
#include "workspace/paths.hpp"

namespace qm::http::test {
namespace {

using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;

class InputEndpoint : public ShowWorkspace {
 protected:
  // Registers the button, pairs with the fake runtime and forgets the preload's requests.
  void set_up_show() {
    write_workspace(button_);
    ASSERT_EQ(post("/v1/register", R"({"projectId":"demo-show","reporterInstanceRef":"Button A"})").status,
              200u);
    const Answer paired =
        send(server_, Call("PUT", "/admin/runtime", {kToken, kJson},
                           R"({"runtimeUrl":")" + runtime_.base_url() + R"(","label":"Stage"})"));
    ASSERT_EQ(paired.status, 200u) << paired.body;
    preload_requests_ = runtime_.requests().size();
  }

  std::string event(std::string_view event_id, std::uint64_t sequence, int value = 1,
                    std::string_view kind = "HalvexMRButtonInputEvent", std::string_view version = R"("1")",
                    std::string project = "") const {
    if (project.empty()) project = project_.to_string();
    return R"({"kind":")" + std::string(kind) + R"(","schemaVersion":)" + std::string(version) +
           R"(,"projectUuid":")" + project + R"(","buttonUuid":")" + button_.to_string() + R"(","value":)" +
           std::to_string(value) + R"(,"sequence":)" + std::to_string(sequence) +
           R"(,"sentAtUtc":"2026-03-01T10:00:00Z","eventId":")" + std::string(event_id) + R"("})";
  }

  std::vector<std::string> actions_received() const {
    std::vector<std::string> bodies;
    const auto all = runtime_.requests();
    for (std::size_t i = preload_requests_; i < all.size(); ++i) {
      if (all[i].path == "/api/action") bodies.push_back(all[i].body);
    }
    return bodies;
  }

  const text::Uuid project_ = text::Uuid::name_based_v5(text::kUrlNamespace, "demo-show");
  const text::Uuid button_ = text::Uuid::name_based_v5(project_, "Button A");
  std::size_t preload_requests_ = 0;
};

constexpr std::string_view kDispatched =
    R"({"accepted":true,"mode":{"dispatch":true,"ignoredRelease":false,"value":1},"replay":false})";
constexpr std::string_view kReplay = R"({"accepted":false,"mode":null,"replay":true})";

std::string id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08d-2222-4333-8444-555555555555", n);
  return text;
}

TEST_F(InputEndpoint, AnswersInStepOrderAndKeepsWhatEachStepChanged) {
  // Before any registry: the fields are checked first, then the registry.
  EXPECT_EQ(post("/v1/input", event(id(1), 1, 1, "Other")).body,
            R"({"error":"kind must be HalvexMRButtonInputEvent"})");
  const Answer unreconciled = post("/v1/input", event(id(1), 1));
  EXPECT_EQ(unreconciled.status, 409u);
  EXPECT_EQ(unreconciled.body, R"({"error":"registry has not been reconciled"})");
  set_up_show();

  struct Row {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {event(id(2), 1, 1, "HalvexMRButtonInputEvent", R"("1.0")"), 400,
       R"({"error":"schemaVersion must be 1"})"},
      {event(id(2), 1, 2), 400, R"({"error":"value must be 0 or 1"})"},
      {event(id(2), 1, 1, "HalvexMRButtonInputEvent", R"("1")", id(9)), 409,
       R"({"error":"button is not active in the current registry"})"},
      // Refused before the guard: the same event identity is still new afterwards.
      {event(id(1), 5), 202, std::string(kDispatched)},
      {event(id(1), 5), 202, std::string(kReplay)},
      {event(id(1), 6), 400, R"({"error":"eventId was reused with different content"})"},
      {event(id(3), 5), 400, R"({"error":"sequence is stale or out of order"})"},
  };
  for (const Row& row : rows) {
    const Answer answer = post("/v1/input", row.body);
    EXPECT_EQ(answer.status, row.status) << row.body;
    EXPECT_EQ(answer.body, row.answer) << row.body;
  }
  // Bodies that do not make an event never reach the checks.
  EXPECT_EQ(post("/v1/input", event(id(4), 9, 256)).status, 422u);
  EXPECT_EQ(post("/v1/input", event(id(4), 9, 1, "HalvexMRButtonInputEvent", "1")).status, 422u);
  EXPECT_EQ(send(server_, Call("POST", "/v1/input", {}, event(id(4), 9))).status, 415u);

  // Exactly one press was dispatched, and the replay sent nothing more.
  ASSERT_TRUE(qm::test::wait_for([&] { return actions_received().size() >= 1; }));
  EXPECT_EQ(actions_received().size(), 1u);
  EXPECT_EQ(state_.dispatcher->tracker->tracker.size(), 1u);
}

TEST_F(InputEndpoint, PressesOfOneButtonReachTheRuntimeInGuardOrder) {
  set_up_show();
  constexpr int kPresses = 12;
  for (int i = 0; i < kPresses; ++i) {
    ASSERT_EQ(post("/v1/input", event(id(100 + i), 10 + i)).status, 202u);
  }
  ASSERT_TRUE(qm::test::wait_for([&] { return actions_received().size() >= kPresses; }));
  const auto bodies = actions_received();
  ASSERT_EQ(bodies.size(), std::size_t{kPresses});
  for (int i = 0; i < kPresses; ++i) {
    EXPECT_NE(bodies[i].find(R"("sequence":)" + std::to_string(10 + i)), std::string::npos) << bodies[i];
  }
}

TEST_F(InputEndpoint, WithoutAPublishedGraphTheFirstPostIsRefusedAndItsResendIsAReplay) {
  ASSERT_EQ(post("/v1/register", R"({"projectId":"demo-show","reporterInstanceRef":"Button A"})").status,
            200u);
  const Answer first = post("/v1/input", event(id(7), 1));
  EXPECT_EQ(first.status, 409u);
  EXPECT_EQ(first.body, R"({"error":"published trigger graph is required before /v1/input can dispatch"})");
  const Answer again = post("/v1/input", event(id(7), 1));
  EXPECT_EQ(again.status, 202u);
  EXPECT_EQ(again.body, kReplay);
  const auto entries = state_.diagnostics.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Published trigger graph required for /v1/input dispatch");
  ASSERT_TRUE(entries[0].detail);
  EXPECT_EQ(json::to_compact(*entries[0].detail),
            R"({"buttonUuid":")" + button_.to_string() + R"(","eventId":")" + id(7) + R"("})");
}

TEST_F(InputEndpoint, APressPastAFullLaneIsRecordedAndLoggedNotHeld) {
  set_up_show();
  runtime_.answer("POST", "/api/action", ScriptedAnswer::silence());
  // One press in flight, a full lane of waiting ones, and one more.
  const int presses = 1 + static_cast<int>(input::kPressLaneCapacity) + 1;
  for (int i = 0; i < presses; ++i) {
    ASSERT_EQ(post("/v1/input", event(id(200 + i), 100 + i)).status, 202u);
    if (i == 0) {
      ASSERT_TRUE(qm::test::wait_for([&] { return actions_received().size() == 1; }));
    }
  }
  ASSERT_TRUE(qm::test::wait_for([&] {
    for (const auto& entry : state_.diagnostics.snapshot()) {
      if (entry.message == dispatch::kCommandRequestFailed && entry.detail &&
          json::to_compact(*entry.detail).find(std::string(input::kPressLaneFull)) != std::string::npos)
        return true;
    }
    return false;
  }));
  // Only the first press went out; the last one is tracked although it was never posted.
  EXPECT_EQ(actions_received().size(), 1u);
  auto holding = qm::test::run_coroutine(state_.dispatcher->tracker->lock.lock());
  EXPECT_EQ(state_.dispatcher->tracker->tracker.size(), 2u);
}

TEST_F(InputEndpoint, APressThatWaitedPastTheDeadlineIsNeverPostedWhenTheRuntimeAnswersAgain) {
  set_up_show();
  // Presses are stamped on the test's clock; the runtime holds the first post until it times out.
  state_.input->lanes = input::PressLanes::create(input::kPressLaneCapacity, clock_.function());
  runtime_.answer_once("POST", "/api/action", ScriptedAnswer::silence());
  ASSERT_EQ(post("/v1/input", event(id(300), 30)).status, 202u);
  ASSERT_TRUE(qm::test::wait_for([&] { return actions_received().size() == 1; }));
  // Two presses queue behind it, then the deadline passes while the runtime still says nothing.
  ASSERT_EQ(post("/v1/input", event(id(301), 31)).status, 202u);
  ASSERT_EQ(post("/v1/input", event(id(302), 32)).status, 202u);
  clock_.advance(input::kPressWaitLimit);
  ASSERT_EQ(post("/v1/input", event(id(303), 33)).status, 202u);

  // The fresh press goes out once the first post has ended; the stale ones before it never do.
  ASSERT_TRUE(qm::test::wait_for([&] { return actions_received().size() >= 2; }, std::chrono::seconds(60)));
  const auto bodies = actions_received();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find(R"("sequence":30)"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find(R"("sequence":33)"), std::string::npos) << bodies[1];

  std::vector<std::string> unsent;
  for (const auto& entry : state_.diagnostics.snapshot()) {
    if (entry.message != dispatch::kCommandRequestFailed || !entry.detail) continue;
    const json::Value* message = entry.detail->find("message");
    if (message && message->as_string() == "not sent: the button's earlier press did not finish within 5 s")
      unsent.push_back(entry.detail->find("dispatchId")->as_string());
  }
  ASSERT_EQ(unsent.size(), 2u);
  auto holding = qm::test::run_coroutine(state_.dispatcher->tracker->lock.lock());
  dispatch::DispatchTracker& tracker = state_.dispatcher->tracker->tracker;
  tracker.summarize_runtime_dispatch();
  for (const std::string& dispatch_id : unsent) {
    const dispatch::DispatchRecord* record = tracker.find(dispatch_id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, dispatch::DispatchState::TimedOut);
  }
}

}  // namespace
}  // namespace qm::http::test
