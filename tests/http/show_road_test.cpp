// One button press end to end over real HTTP: a reporter registers, the workspace brings its
// published graph and scene, the service pairs with the fake runtime, the press's commands reach
// the runtime's action endpoint, and the runtime's acknowledgement and state report close them.

#include <gtest/gtest.h>

#include "dispatch/command_compilation.hpp"
#include "dispatch/http_dispatcher.hpp"
#include "http/dispatch_routes_fixture.hpp"
#include "persistence/document.hpp"
#include "support/fake_runtime.hpp"
#include "text/sha256.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/store.hpp"
#include "workspace/paths.hpp"

namespace qm::http::test {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;

constexpr std::string_view kFirstEvent = "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84";
constexpr std::string_view kSecondEvent = "1e3d7b4f-6a2c-4d9f-8b8e-4c3f2a1b0d95";
const net::Header kController{"X-Halvex-Controller-Id", "c-1"};
const net::Header kTrust{"X-Halvex-Trust-Token", "tok-1"};

class ShowRoad : public ShowWorkspace {
 protected:
  // What the input endpoint does with a press of the registered button: compile against the state's
  // published graph and scene, then run the dispatch task.
  std::vector<dispatch::RuntimeCommand> press(std::string_view event_id, std::uint64_t sequence) {
    auto commands = qm::test::run_coroutine(
        [](app_state::AppState& state, std::string event, std::uint64_t seq)
            -> boost::asio::awaitable<
                Expected<std::vector<dispatch::RuntimeCommand>, dispatch::DispatchBuildError>> {
          trigger_graph::TriggerGraphRevision published;
          {
            auto reading = co_await state.trigger_graph_slot->lock.lock_shared();
            published = *state.trigger_graph_slot->value->data.published;
          }
          auto reading = co_await state.scene_slot->lock.lock_shared();
          auto context = dispatch::build_runtime_handoff_context(state.scene_slot->value.scene,
                                                                 state.scene_slot->value.revision, seq);
          if (!context) co_return Unexpected(context.error());
          co_return dispatch::compile_input_commands(published, published.revision, event, {"t"}, *context);
        }(state_, std::string(event_id), sequence));
    EXPECT_TRUE(commands) << commands.error().display();
    if (!commands) return {};
    qm::test::run_coroutine(
        [](std::vector<dispatch::RuntimeCommand> list,
           std::shared_ptr<const dispatch::HttpDispatcher> dispatcher) -> boost::asio::awaitable<bool> {
          co_await dispatch::run_input_dispatch_task(std::move(list), std::move(dispatcher));
          co_return true;
        }(*commands, state_.dispatcher));
    return *commands;
  }

  // The commands the runtime received, in order.
  std::vector<qm::test::RecordedRequest> commands_received() const {
    std::vector<qm::test::RecordedRequest> found;
    for (const auto& request : runtime_.requests()) {
      if (request.path == "/api/action" &&
          request.body.find("HalvexMRQuillmereRuntimeCommand") != std::string::npos)
        found.push_back(request);
    }
    return found;
  }
};

TEST_F(ShowRoad, PressIsSentTrackedAcknowledgedAndObserved) {
  const text::Uuid project = text::Uuid::name_based_v5(text::kUrlNamespace, "demo-show");
  const text::Uuid button = text::Uuid::name_based_v5(project, "Button A");
  write_workspace(button);

  const Answer registered =
      post("/v1/register", R"({"projectId":"demo-show","reporterInstanceRef":"Button A"})");
  ASSERT_EQ(registered.status, 200u) << registered.body;
  EXPECT_EQ(parse(registered.body).find("buttonUuid")->as_string(), button.to_string());

  const Answer paired =
      send(server_, Call("PUT", "/admin/runtime", {kToken, kJson},
                         R"({"runtimeUrl":")" + runtime_.base_url() + R"(","label":"Stage"})"));
  ASSERT_EQ(paired.status, 200u) << paired.body;
  // The pairing preloaded the scene: the lamp was spawned and hidden.
  const auto preload = runtime_.requests();
  ASSERT_GE(preload.size(), 2u);
  EXPECT_EQ(preload[preload.size() - 2].path, "/api/objects/spawn");
  EXPECT_EQ(preload.back().body, R"({"action":"hide","masterHeadset":"hs-1","objectName":"lamp"})");

  const auto commands = press(kFirstEvent, 12);
  ASSERT_EQ(commands.size(), 1u);
  const auto received = commands_received();
  ASSERT_EQ(received.size(), 1u);
  const std::string dispatch_id =
      "sha256:" + text::sha256_hex("3:" + std::string(kFirstEvent) + ":action.lamp:0");
  EXPECT_EQ(commands[0].dispatch_id, dispatch_id);
  EXPECT_EQ(received[0].body, commands[0].to_json());
  EXPECT_NE(
      received[0].body.find(R"("dispatchId":")" + dispatch_id + R"(","graphRevision":3,"sceneRevision":1,)"),
      std::string::npos)
      << received[0].body;
  EXPECT_EQ(received[0].header("X-Halvex-Controller-Id"), "c-1");
  EXPECT_EQ(received[0].header("X-Halvex-Trust-Token"), "tok-1");

  const std::string ack =
      R"({"kind":"HalvexMRQuillmereRuntimeAck","version":1,"dispatchId":")" + dispatch_id +
      R"(","controllerId":"c-1","graphRevision":3,"sequence":12,"accepted":true,"status":"ok"})";
  const Answer first_ack = post("/v1/runtime/ack", ack, {kController, kTrust});
  EXPECT_EQ(first_ack.status, 200u);
  EXPECT_EQ(first_ack.body, R"({"ok":true})");
  EXPECT_EQ(post("/v1/runtime/ack", ack, {kController, kTrust}).status, 409u);

  const std::string state =
      R"({"kind":"HalvexMRQuillmereRuntimeState","version":1,"controllerId":"c-1","dispatchId":")" +
      dispatch_id + R"(","observedState":{"visible":true}})";
  EXPECT_EQ(post("/v1/runtime/state", state, {kController, kTrust}).status, 200u);
  EXPECT_EQ(post("/v1/runtime/state", state, {kController, kTrust}).status, 409u);
  const dispatch::DispatchRecord* record = state_.dispatcher->tracker->tracker.find(dispatch_id);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->state, dispatch::DispatchState::Observed);
  EXPECT_EQ(record->last_status, "ok");

  // A second press acknowledged long after its deadline, before any summary: still accepted.
  const auto late = press(kSecondEvent, 13);
  ASSERT_EQ(late.size(), 1u);
  clock_.advance(60s);
  const std::string late_ack = R"({"kind":"HalvexMRQuillmereRuntimeAck","version":1,"dispatchId":")" +
                               late[0].dispatch_id + R"(","controllerId":"c-1","accepted":true})";
  EXPECT_EQ(post("/v1/runtime/ack", late_ack, {kController, kTrust}).status, 200u);
}

}  // namespace
}  // namespace qm::http::test
