#pragma once
// The whole authoring router over real HTTP on a fresh data folder, with the dispatch tracker on a
// clock the test moves, for the runtime's report endpoints and reporter registration.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "persistence/document.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"
#include "support/show_workspace.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/store.hpp"
#include "workspace/paths.hpp"

namespace qm::http::test {

inline const net::Header kJson{"Content-Type", "application/json"};

// A live executor for the state's task group (the state's own was made on a context that is gone).
struct TaskRunner {
  TaskRunner() : work(io.get_executor()), thread([this] { io.run(); }) {}
  ~TaskRunner() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

class DispatchRoutes : public ::testing::Test {
 protected:
  DispatchRoutes()
      : state_(with_tasks(with_manual_tracker(test_state_.state().clone(), clock_), runner_)),
        server_([this](std::uint16_t port) {
          return build_authoring_router(state_.clone(), {.authoring_port = port, .now = clock_.function()});
        }) {}

  // The state as built, but with a tracker whose deadlines follow `clock`.
  static app_state::AppState with_manual_tracker(app_state::AppState state, const ManualClock& clock) {
    const dispatch::HttpDispatcher& built = *state.dispatcher;
    state.dispatcher = std::make_shared<const dispatch::HttpDispatcher>(dispatch::HttpDispatcher{
        built.client_options, built.diagnostics, built.pairing,
        std::make_shared<dispatch::DispatchTrackerSlot>(clock.function()), built.request_timeout});
    return state;
  }

  static app_state::AppState with_tasks(app_state::AppState state, TaskRunner& runner) {
    state.tasks = async::TaskGroup::create(runner.io.get_executor());
    return state;
  }

  void pair_directly(runtime_pairing::RuntimePairingState next) {
    qm::test::run_coroutine(state_.pairing->replace(std::move(next)));
  }

  void record(const std::string& id, std::uint64_t revision = 7, std::uint64_t sequence = 1) {
    state_.dispatcher->tracker->tracker.record_pending_dispatch(id, revision, sequence, "lamp",
                                                                "setVisibility");
  }

  Answer post(const std::string& target, const std::string& body, std::vector<net::Header> headers = {}) {
    headers.push_back(kJson);
    return send(server_, Call("POST", target, std::move(headers), body));
  }

  static json::Value parse(const std::string& text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : json::Value();
  }

  ManualClock clock_;
  TestState test_state_;
  TaskRunner runner_;
  std::unique_ptr<async::BlockingPool> pool_ = std::make_unique<async::BlockingPool>(1);
  app_state::AppState state_;
  AuthoringServer server_;
};

// A fake runtime that pairs and takes every command, and a workspace ("demo-show") whose published
// graph (revision 3) lights the lamp of its scene when the given button is pressed.
class ShowWorkspace : public DispatchRoutes {
 protected:
  ShowWorkspace() {
    runtime_.answer("POST", "/api/pair/request",
                    qm::test::ScriptedAnswer::json(200, R"({"controllerId":"c-1","trustToken":"tok-1"})"));
    runtime_.answer("GET", "/api/headsets",
                    qm::test::ScriptedAnswer::json(200, R"([{"id":"hs-1","isMaster":true}])"));
    runtime_.answer("GET", "/api/status", qm::test::ScriptedAnswer::json(200, "{}"));
    runtime_.answer("POST", "/api/objects/spawn", qm::test::ScriptedAnswer::json(200, "{}"));
    runtime_.answer("POST", "/api/action", qm::test::ScriptedAnswer::json(200, "{}"));
  }

  // The workspace's published graph (revision 3) and scene, as documents on disk.
  void write_workspace(const text::Uuid& button) {
    qm::test::write_show_workspace(state_.config->data_dir, button);
  }

  qm::test::FakeRuntime runtime_;
};

}  // namespace qm::http::test
