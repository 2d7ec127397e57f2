// The dispatch task against the fake headset runtime: every command recorded before it is posted,
// posted in order with the pairing headers, and failures in the diagnostics log only.

#include "dispatch/http_dispatcher.hpp"

#include <gtest/gtest.h>

#include "dispatch/command_compilation.hpp"
#include "dispatch/dispatch_samples.hpp"
#include "json/writer.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"

namespace qm::dispatch {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;

std::vector<RuntimeCommand> three_commands() {
  const auto lane = test::graph_revision(
      {test::trigger_node("t"), test::action_node("a1", "scene"), test::action_node("a2", "scene"),
       test::action_node("a3", "scene")},
      {test::edge("e1", "t", "a1", 0), test::edge("e2", "t", "a2", 1), test::edge("e3", "t", "a3", 2)});
  auto held = test::hold_handoff(test::sample_scene(), 1, 1);
  auto& context = held.context;
  auto commands = compile_input_commands(lane, 7, "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84", {"t"}, *context);
  EXPECT_TRUE(commands);
  return commands ? std::move(*commands) : std::vector<RuntimeCommand>{};
}

std::shared_ptr<const HttpDispatcher> dispatcher_for(runtime_pairing::RuntimePairingState pairing,
                                                     diagnostics::DiagnosticsLog log) {
  runtime_pairing::RuntimePairingServices services;
  auto handle = std::make_shared<runtime_pairing::RuntimePairing>(std::move(pairing), std::move(services));
  return std::make_shared<const HttpDispatcher>(HttpDispatcher{net::HttpClientOptions{}, std::move(log),
                                                               std::move(handle),
                                                               std::make_shared<DispatchTrackerSlot>(), 2s});
}

runtime_pairing::RuntimePairingState paired(std::string url) {
  runtime_pairing::RuntimePairingState pairing;
  pairing.runtime_url = std::move(url);
  pairing.controller_id = "controller-7";
  pairing.trust_token = "token-7";
  return pairing;
}

bool run(std::vector<RuntimeCommand> commands, std::shared_ptr<const HttpDispatcher> dispatcher) {
  return qm::test::run_coroutine([](auto list, auto d) -> boost::asio::awaitable<bool> {
    co_await run_input_dispatch_task(std::move(list), std::move(d));
    co_return true;
  }(std::move(commands), std::move(dispatcher)));
}

TEST(HttpDispatcher, PostsEveryCommandInOrderAndLogsTheRefusedOne) {
  FakeRuntime runtime;
  runtime.answer_once("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  runtime.answer_once("POST", "/api/action", ScriptedAnswer::text(500, "boom"));
  runtime.answer("POST", "/api/action", ScriptedAnswer::json(202, "{}"));
  diagnostics::DiagnosticsLog log;
  const auto commands = three_commands();
  ASSERT_EQ(commands.size(), 3u);
  const auto dispatcher = dispatcher_for(paired(runtime.base_url() + "//"), log);
  run(commands, dispatcher);

  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].target, "/api/action");
    EXPECT_EQ(requests[i].body, commands[i].to_json());
    EXPECT_EQ(requests[i].header("X-Halvex-Controller-Id"), "controller-7");
    EXPECT_EQ(requests[i].header("X-Halvex-Trust-Token"), "token-7");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    const DispatchRecord* record = dispatcher->tracker->tracker.find(commands[i].dispatch_id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, DispatchState::Pending);
    EXPECT_EQ(record->action_kind, "setVisibility");
  }
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, diagnostics::DiagnosticLevel::warn);
  EXPECT_EQ(entries[0].message, "Runtime trigger graph command returned failure");
  EXPECT_EQ(json::write_compact(*entries[0].detail), R"({"dispatchId":")" + commands[1].dispatch_id +
                                                         R"(","status":500,"url":")" + runtime.base_url() +
                                                         R"(/api/action"})");
}

TEST(HttpDispatcher, UnreachableRuntimeLogsOneErrorPerCommandAndRecordsAll) {
  std::string url;
  {
    FakeRuntime gone;  // a port that was just freed: nothing listens there any more
    url = gone.base_url();
  }
  diagnostics::DiagnosticsLog log;
  const auto commands = three_commands();
  const auto dispatcher = dispatcher_for(paired(url), log);
  run(commands, dispatcher);
  EXPECT_EQ(dispatcher->tracker->tracker.size(), 3u);
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].level, diagnostics::DiagnosticLevel::error);
    EXPECT_EQ(entries[i].message, "Runtime trigger graph command request failed");
    EXPECT_EQ(entries[i].detail->find("dispatchId")->as_string(), commands[i].dispatch_id);
  }
}

// Without a deadline a runtime that accepts the connection and never answers would hold the task,
// and every later command of the press, for good.
TEST(HttpDispatcher, SilentRuntimeCostsOneDeadlinePerCommandAndTheRestStillGoOut) {
  FakeRuntime runtime;
  runtime.answer_once("POST", "/api/action", ScriptedAnswer::silence());
  runtime.answer("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  diagnostics::DiagnosticsLog log;
  const auto commands = three_commands();
  auto pairing = paired(runtime.base_url());
  runtime_pairing::RuntimePairingServices services;
  const auto dispatcher = std::make_shared<const HttpDispatcher>(HttpDispatcher{
      net::HttpClientOptions{}, log,
      std::make_shared<runtime_pairing::RuntimePairing>(std::move(pairing), std::move(services)),
      std::make_shared<DispatchTrackerSlot>(), 200ms});
  run(commands, dispatcher);
  EXPECT_EQ(runtime.requests().size(), 3u);
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Runtime trigger graph command request failed");
  EXPECT_EQ(entries[0].detail->find("dispatchId")->as_string(), commands[0].dispatch_id);
}

// Presses on one pairing share kept connections; a new pairing never uses a connection made for
// the one before, even to the same runtime.
TEST(HttpDispatcher, KeepsConnectionsBetweenTasksButNotAcrossAPairingChange) {
  FakeRuntime runtime;
  runtime.answer("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  diagnostics::DiagnosticsLog log;
  const auto dispatcher = dispatcher_for(paired(runtime.base_url()), log);
  run(three_commands(), dispatcher);
  run(three_commands(), dispatcher);
  EXPECT_EQ(runtime.requests().size(), 6u);
  EXPECT_EQ(runtime.connections(), 1u);

  auto repaired = paired(runtime.base_url());
  repaired.trust_token = "token-8";
  qm::test::run_coroutine(dispatcher->pairing->replace(repaired));
  run(three_commands(), dispatcher);
  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests.back().header("X-Halvex-Trust-Token"), "token-8");
  EXPECT_EQ(runtime.connections(), 2u);
  EXPECT_TRUE(log.snapshot().empty());
}

// A redirect is an answer outside 2xx, never a way to send the command somewhere else.
TEST(HttpDispatcher, RedirectIsLoggedAsAFailureAndNotFollowed) {
  FakeRuntime elsewhere;
  elsewhere.answer("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  FakeRuntime runtime;
  auto redirect = ScriptedAnswer::text(307, "");
  redirect.headers.push_back({"Location", elsewhere.url("/api/action")});
  runtime.answer("POST", "/api/action", redirect);
  diagnostics::DiagnosticsLog log;
  const auto commands = three_commands();
  run(commands, dispatcher_for(paired(runtime.base_url()), log));

  EXPECT_EQ(runtime.requests().size(), 3u);
  EXPECT_EQ(elsewhere.connections(), 0u);
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].level, diagnostics::DiagnosticLevel::warn);
    EXPECT_EQ(entries[i].message, "Runtime trigger graph command returned failure");
    EXPECT_EQ(json::write_compact(*entries[i].detail), R"({"dispatchId":")" + commands[i].dispatch_id +
                                                           R"(","status":307,"url":")" + runtime.base_url() +
                                                           R"(/api/action"})");
  }
}

TEST(HttpDispatcher, IncompletePairingSendsAndRecordsNothing) {
  FakeRuntime runtime;
  auto pairing = paired(runtime.base_url());
  pairing.trust_token.reset();
  diagnostics::DiagnosticsLog log;
  const auto dispatcher = dispatcher_for(pairing, log);
  run(three_commands(), dispatcher);
  EXPECT_EQ(runtime.connections(), 0u);
  EXPECT_EQ(dispatcher->tracker->tracker.size(), 0u);
  EXPECT_TRUE(log.snapshot().empty());
}

}  // namespace
}  // namespace qm::dispatch
