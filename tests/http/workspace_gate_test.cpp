// The workspace gate: which paths it examines, the switch before the handler, its 409 answers, its
// place among the authoring router's layers, and a save that must land in the workspace its request
// named even when another request switches away meanwhile.

#include "http/workspace_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "http/workspace_identity.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/document_io.hpp"
#include "support/run_coroutine.hpp"
#include "support/wait_for.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace::ProjectIdentity;

const std::string kMissing(workspace::project_identity_missing_message);
const std::string kInvalid(workspace::project_identity_invalid_message);
const std::string kId = "x-quillmere-project-id";
const std::string kName = "x-quillmere-project-name";

ProjectIdentity named(std::string id, std::optional<std::string> name = std::nullopt) {
  return ProjectIdentity{std::move(id), std::move(name)};
}

const json::Value kScene =
    json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", json::Array{}}};

// Waits (with a deadline) until `flag` is set, without blocking the server's thread.
asio::awaitable<bool> await_flag(const std::atomic<bool>& flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

class WorkspaceGate : public ::testing::Test {
 protected:
  WorkspaceGate() : state_(test_state_.state().clone()), changes_(state_.changes.subscribe()) {}

  // The stand-in handlers answer which workspace they saw; the save holds its request's workspace.
  net::Router make_router() {
    net::Router router;
    auto seen = [this](net::Request&) -> asio::awaitable<net::Response> {
      ++handled_;
      app_state::AppState state = state_.clone();
      const auto active = co_await workspace::current_workspace_identity(state.workspace_slots());
      co_return net::Response::text(200, active ? active->project_id : "none");
    };
    router.route("/admin/scene", {net::Method::Get}, seen);
    router.get("/admin/scenery", seen);
    router.get("/admin/scene/objects", seen);
    router.get("/admin/mappings/draft", seen);
    router.get("/api/admin/trigger-graph", seen);
    router.get("/api/admin/trigger-graph/extra", seen);
    router.patch("/admin/scene/objects/{object_id}/transform", seen);
    router.put("/admin/scene", [this](net::Request& req) -> asio::awaitable<net::Response> {
      ++handled_;
      app_state::AppState state = state_.clone();
      save_entered_ = true;
      if (!co_await await_flag(release_save_)) co_return net::Response::text(500, "never released");
      auto lease = co_await enter_request_workspace(state, req);
      if (!lease) co_return std::move(lease.error());
      auto writing = co_await state.scene_slot->lock.lock();
      json::Value next = kScene;
      next.as_object().insert_or_assign("mark", req.body);
      const std::filesystem::path path = lease->paths().scene;
      const std::uint64_t revision = state.scene_slot->value.revision;
      auto saved = co_await persistence::save_scene_document(*state.blocking, path, next, revision);
      if (!saved) co_return net::Response::text(500, saved.error().display());
      state.scene_slot->value = app_state::SceneSlot{next, *saved};
      co_return net::Response::text(200, lease->identity().project_id);
    });
    router.layer(workspace_identity_layer(state_.clone()));
    return router;
  }

  fs::path folder(std::string_view id) const {
    return state_.config->data_dir / "workspaces" / std::string(id);
  }

  std::vector<std::string> workspace_events() {
    std::vector<std::string> payloads;
    while (auto received = changes_.try_recv()) {
      if (const auto* event = std::get_if<events::ChangeEvent>(&*received)) {
        if (event->kind == "workspace") payloads.push_back(json::write_compact(event->payload));
      }
    }
    return payloads;
  }

  std::optional<ProjectIdentity> active() {
    return qm::test::run_coroutine(workspace::current_workspace_identity(state_.workspace_slots()));
  }

  test::Answer get(const std::string& target, std::vector<net::Header> headers = {}) {
    return test::send(server_, test::Call("GET", target, std::move(headers)));
  }

  test::TestState test_state_{};
  app_state::AppState state_;
  events::ChangeFeed::Channel::Receiver changes_;
  std::atomic<int> handled_{0};
  std::atomic<bool> save_entered_{false};
  std::atomic<bool> release_save_{false};
  test::AuthoringServer server_{[this](std::uint16_t) { return make_router(); }};
};

struct GateCase {
  const char* name;
  std::string method;
  std::string target;
  bool examined;
};

class GatePaths : public WorkspaceGate, public ::testing::WithParamInterface<GateCase> {};

// Without any identity an examined path is refused before its handler; the others pass untouched.
TEST_P(GatePaths, ExaminesOnlySceneAndTriggerGraphPaths) {
  const GateCase& c = GetParam();
  const test::Answer answer = test::send(server_, test::Call(c.method, c.target));
  if (c.examined) {
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.body, R"({"error":"workspaceIdentityRequired","message":")" + kMissing + "\"}");
    EXPECT_EQ(*answer.headers.find("content-type"), "application/json");
    EXPECT_EQ(handled_.load(), 0);
  } else {
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "none");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatePaths,
    ::testing::Values(GateCase{"Scene", "GET", "/admin/scene", true},
                      GateCase{"SceneObjects", "GET", "/admin/scene/objects?projectid=x", true},
                      GateCase{"Transform", "PATCH", "/admin/scene/objects/o1/transform", true},
                      GateCase{"PrefixOnlyBytes", "GET", "/admin/scenery", true},
                      GateCase{"TriggerGraph", "GET", "/api/admin/trigger-graph", true},
                      GateCase{"TriggerGraphDeeper", "GET", "/api/admin/trigger-graph/extra", false},
                      GateCase{"Mappings", "GET", "/admin/mappings/draft", false},
                      // The router's own 405 for a method the path lacks is examined as well.
                      GateCase{"WrongMethodStillExamined", "DELETE", "/admin/scene", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkspaceGate, SwitchesBeforeTheHandlerAndPublishesOnce) {
  test::Answer first = get("/admin/scene?projectId=demo.project_1");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, "demo.project_1");
  EXPECT_EQ(workspace_events(),
            std::vector<std::string>{R"({"projectId":"demo.project_1","projectName":null})"});

  // Same project, another name: no switch, the stored name stays, nothing published.
  test::Answer again = get("/api/admin/trigger-graph?projectId=demo.project_1&projectName=Renamed");
  EXPECT_EQ(again.body, "demo.project_1");
  EXPECT_TRUE(workspace_events().empty());
  EXPECT_EQ(active(), named("demo.project_1"));

  // A later unexamined request sees the workspace the last examined one left active.
  EXPECT_EQ(get("/admin/mappings/draft").body, "demo.project_1");

  test::Answer other = get("/admin/scene/objects", {{kId, "other"}, {kName, " Stage B "}});
  EXPECT_EQ(other.body, "other");
  EXPECT_EQ(workspace_events(), std::vector<std::string>{R"({"projectId":"other","projectName":"Stage B"})"});
}

TEST_F(WorkspaceGate, InvalidIdentityIsRefusedAndNothingSwitches) {
  const test::Answer answer = get("/admin/scene?projectId=ab");
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"error":"workspaceIdentityRequired","message":")" + kInvalid + "\"}");
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_FALSE(active());
  EXPECT_TRUE(workspace_events().empty());
}

// Raw bytes in the query reach the gate as they are; a name that is not UTF-8 must not reach the
// change feed (or any document) as one.
TEST_F(WorkspaceGate, NameThatIsNotUtf8IsLeftOut) {
  const test::Answer answer = get("/admin/scene?projectId=alpha&projectName=R\xE4um");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(active(), named("alpha"));
  EXPECT_EQ(workspace_events(), std::vector<std::string>{R"({"projectId":"alpha","projectName":null})"});
}

TEST_F(WorkspaceGate, FailedSwitchIs409AndKeepsTheActiveWorkspace) {
  ASSERT_EQ(get("/admin/scene?projectId=alpha").status, 200u);
  fs::create_directories(folder("broken"));
  std::ofstream(folder("broken") / "mappings.doc") << "{\"kind\": ";
  workspace_events();

  const test::Answer answer = get("/admin/scene?projectId=broken");
  EXPECT_EQ(answer.status, 409u);
  auto body = json::parse(answer.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("error")->as_string(), "workspaceIdentityRequired");
  EXPECT_TRUE(
      body->find("message")->as_string().starts_with("workspace persistence failed: document JSON failed: "))
      << answer.body;
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_EQ(active(), named("alpha"));
  EXPECT_TRUE(workspace_events().empty());
}

// Request A (alpha) passes the gate, then request B switches to beta before A saves. A's save must
// still land in alpha's folder and slot, and beta must stay untouched.
TEST_F(WorkspaceGate, SaveLandsInItsOwnWorkspaceWhenAnotherRequestSwitchesMeanwhile) {
  test::Answer saved;
  std::thread a(
      [&] { saved = test::send(server_, test::Call("PUT", "/admin/scene?projectId=alpha", {}, "from A")); });
  ASSERT_TRUE(qm::test::wait_for([&] { return save_entered_.load(); }));
  EXPECT_EQ(active(), named("alpha"));

  EXPECT_EQ(get("/admin/scene", {{kId, "beta"}}).body, "beta");
  EXPECT_EQ(active(), named("beta"));
  release_save_ = true;
  a.join();

  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.body, "alpha");
  auto stored = qm::test::run_coroutine(
      persistence::load_scene_document(*state_.blocking, folder("alpha") / "scene.doc"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->scene.find("mark")->as_string(), "from A");
  EXPECT_FALSE(fs::exists(folder("beta") / "scene.doc"));
  // The slot holds alpha's scene, and alpha is the active workspace again.
  EXPECT_EQ(active(), named("alpha"));
  EXPECT_EQ(state_.scene_slot->value.scene->find("mark")->as_string(), "from A");
  EXPECT_EQ(workspace_events(), (std::vector<std::string>{R"({"projectId":"alpha","projectName":null})",
                                                          R"({"projectId":"beta","projectName":null})",
                                                          R"({"projectId":"alpha","projectName":null})"}));
}

// In the real router the gate sits inside admin security and outside CORS: its 409 carries a
// request id but no CORS headers, and a LAN peer is refused by the security gate before it.
TEST(WorkspaceGateInAuthoringRouter, AnswersBetweenSecurityAndCors) {
  test::ManualClock clock;
  test::TestState state;
  test::AuthoringServer server([&](std::uint16_t port) {
    return build_authoring_router(state.state().clone(), {.authoring_port = port, .now = clock.function()});
  });
  const net::Header token{"x-quillmere-native-token", std::string(test::kNativeToken)};
  const net::Header origin{"Origin", "http://127.0.0.1:" + std::to_string(server.v4_port())};

  const test::Answer refused =
      test::send(server, test::Call("GET", "/api/admin/trigger-graph", {token, origin}));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"workspaceIdentityRequired","message":")" + kMissing + "\"}");
  EXPECT_TRUE(refused.headers.contains("x-request-id"));
  EXPECT_FALSE(refused.headers.contains("vary"));
  EXPECT_FALSE(refused.headers.contains("access-control-allow-origin"));

  const test::Answer lan =
      test::send(server, test::Call("GET", "/admin/scene?projectId=demo",
                                    {token, {std::string(test::kTestPeerHeader), "192.168.1.20"}}));
  EXPECT_EQ(lan.status, 403u);
  EXPECT_EQ(lan.body, "");
  EXPECT_FALSE(
      qm::test::run_coroutine(workspace::current_workspace_identity(state.state().workspace_slots())));

  // With an identity the gate switches and hands the request on.
  const test::Answer passed = test::send(server, test::Call("GET", "/admin/scene?projectId=demo", {token}));
  EXPECT_NE(passed.status, 409u);
  EXPECT_EQ(qm::test::run_coroutine(workspace::current_workspace_identity(state.state().workspace_slots())),
            named("demo"));
}

}  // namespace
}  // namespace qm::http
