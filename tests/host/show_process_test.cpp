// A button press through the real binary: the service pairs with the fake runtime, a press on
// /v1/input reaches the runtime's action endpoint, the runtime acknowledges and reports the state,
// and the operator's detail view shows the closed record.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "host/listening_ports.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/client/http_client.hpp"
#include "persistence/document.hpp"
#include "support/child_process.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"
#include "support/show_workspace.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/store.hpp"
#include "workspace/paths.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRuntime;
using test::ScriptedAnswer;

constexpr auto kDeadline = 30s;
constexpr const char* kListening = "HalvexMR Quillmere service listening";
constexpr std::string_view kEventId = "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84";
const std::string kToken(40, 'k');

class ShowProcess : public ::testing::Test {
 protected:
  ShowProcess() {
    fs::create_directories(temp.path() / "authoring");
    fs::create_directories(temp.path() / "assets");
    runtime.answer("POST", "/api/pair/request",
                   ScriptedAnswer::json(200, R"({"controllerId":"c-1","trustToken":"tok-1"})"));
    runtime.answer("GET", "/api/headsets", ScriptedAnswer::json(200, R"([{"id":"hs-1","isMaster":true}])"));
    runtime.answer("GET", "/api/status", ScriptedAnswer::json(200, "{}"));
    runtime.answer("POST", "/api/objects/spawn", ScriptedAnswer::json(200, "{}"));
    runtime.answer("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  }

  std::unique_ptr<test::ChildProcess> start_service() const {
    return std::make_unique<test::ChildProcess>(test::ChildProcessOptions{
        QM_SERVICE_BINARY,
        {"--bind", "127.0.0.1", "--port", "0", "--asset-bind", "127.0.0.1", "--asset-port", "0",
         "--authoring-dir", (temp.path() / "authoring").string(), "--player-asset-root",
         (temp.path() / "assets").string(), "--data-dir", (temp.path() / "data").string()},
        std::vector<std::string>{"NO_COLOR=1", "QUILLMERE_ADMIN_NATIVE_TOKEN=" + kToken},
        std::nullopt});
  }

  // The authoring listener: of the child's ports (its two, and the fake runtime's it inherited),
  // the one that guards /admin/runtime.
  std::uint16_t authoring_port(test::ChildProcess& service) const {
    for (const auto port : test::wait_for_listening_ports(service.pid(), 3, 10s)) {
      if (port == runtime.port()) continue;
      if (test::http_get(port, "/admin/runtime").rfind("HTTP/1.1 403", 0) == 0) return port;
    }
    ADD_FAILURE() << "no authoring listener found";
    return 0;
  }

  net::ClientResponse call(std::string method, std::string target, std::string body = "",
                           std::vector<net::ClientHeader> headers = {}) {
    net::ClientRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.headers = std::move(headers);
    if (!body.empty()) request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(body);
    request.timeout = 20s;
    auto answer = test::run_coroutine(client->send(request));
    EXPECT_TRUE(answer) << method << " " << target;
    return answer ? *answer : net::ClientResponse{};
  }

  void write_workspace(const text::Uuid& button) const {
    test::write_show_workspace(temp.path() / "data", button);
  }

  // The runtime commands the fake runtime received (the preload's show/hide actions are not).
  std::vector<test::RecordedRequest> commands_received() const {
    auto all = runtime.requests();
    std::erase_if(all, [](const test::RecordedRequest& r) {
      return r.path != "/api/action" || r.body.find("HalvexMRQuillmereRuntimeCommand") == std::string::npos;
    });
    return all;
  }

  test::TempFolder temp;
  FakeRuntime runtime;
  net::ClientResult<net::HttpClient> client = net::HttpClient::create();
  std::uint16_t port = 0;
};

TEST_F(ShowProcess, PressReachesTheRuntimeAndItsRecordShowsInTheDetailView) {
  const text::Uuid project = text::Uuid::name_based_v5(text::kUrlNamespace, "demo-show");
  const text::Uuid button = text::Uuid::name_based_v5(project, "Button A");
  write_workspace(button);

  auto service = start_service();
  ASSERT_TRUE(service->wait_for_stdout(kListening, kDeadline)) << service->stderr_text();
  port = authoring_port(*service);
  ASSERT_NE(port, 0);

  const auto registered =
      call("POST", "/v1/register", R"({"projectId":"demo-show","reporterInstanceRef":"Button A"})");
  ASSERT_EQ(registered.status, 200u) << registered.body;
  const auto paired =
      call("PUT", "/admin/runtime", R"({"runtimeUrl":")" + runtime.base_url() + R"(","label":"Stage"})",
           {{"x-quillmere-native-token", kToken}});
  ASSERT_EQ(paired.status, 200u) << paired.body;

  const std::string press = R"({"kind":"HalvexMRButtonInputEvent","schemaVersion":"1","projectUuid":")" +
                            project.to_string() + R"(","buttonUuid":")" + button.to_string() +
                            R"(","value":1,"sequence":12,"sentAtUtc":"2026-03-01T10:00:00Z","eventId":")" +
                            std::string(kEventId) + R"("})";
  const auto accepted = call("POST", "/v1/input", press);
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  EXPECT_EQ(accepted.body,
            R"({"accepted":true,"mode":{"dispatch":true,"ignoredRelease":false,"value":1},"replay":false})");

  ASSERT_TRUE(test::wait_for([&] { return !commands_received().empty(); }, kDeadline));
  const auto commands = commands_received();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].header("X-Halvex-Controller-Id"), "c-1");
  EXPECT_EQ(commands[0].header("X-Halvex-Trust-Token"), "tok-1");
  const auto command = json::parse(commands[0].body);
  ASSERT_TRUE(command && command->find("dispatchId")) << commands[0].body;
  const std::string dispatch_id = command->find("dispatchId")->as_string();
  EXPECT_EQ(command->find("graphRevision")->as_uint(), 3u);

  const std::vector<net::ClientHeader> runtime_identity{{"X-Halvex-Controller-Id", "c-1"},
                                                        {"X-Halvex-Trust-Token", "tok-1"}};
  const auto ack =
      call("POST", "/v1/runtime/ack",
           R"({"kind":"HalvexMRQuillmereRuntimeAck","version":1,"dispatchId":")" + dispatch_id +
               R"(","controllerId":"c-1","graphRevision":3,"sequence":12,"accepted":true,"status":"ok"})",
           runtime_identity);
  EXPECT_EQ(ack.status, 200u) << ack.body;
  const auto observed =
      call("POST", "/v1/runtime/state",
           R"({"kind":"HalvexMRQuillmereRuntimeState","version":1,"controllerId":"c-1","dispatchId":")" +
               dispatch_id + R"(","observedState":{"visible":true}})",
           runtime_identity);
  EXPECT_EQ(observed.status, 200u) << observed.body;

  const auto detail = call("GET", "/admin/detail", "", {{"x-quillmere-native-token", kToken}});
  ASSERT_EQ(detail.status, 200u) << detail.body;
  const auto view = json::parse(detail.body);
  ASSERT_TRUE(view) << detail.body;
  const json::Value* dispatches = view->find("runtimeDispatch");
  ASSERT_NE(dispatches, nullptr) << detail.body;
  EXPECT_EQ(dispatches->find("observed")->as_uint(), 1u) << detail.body;
  EXPECT_EQ(dispatches->find("pending")->as_uint(), 0u) << detail.body;
  const auto& recent = dispatches->find("recent")->as_array();
  ASSERT_EQ(recent.size(), 1u) << detail.body;
  EXPECT_EQ(recent[0].find("dispatchId")->as_string(), dispatch_id);
  EXPECT_EQ(recent[0].find("status")->as_string(), "observed");
  EXPECT_EQ(recent[0].find("sequence")->as_uint(), 12u);
  EXPECT_EQ(recent[0].find("targetObjectId")->as_string(), "lamp");
  EXPECT_EQ(recent[0].find("lastStatus")->as_string(), "ok");

  service->send_signal(SIGINT);
  const auto exit = service->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code) << "did not stop";
  EXPECT_EQ(*exit->exit_code, 0) << service->stderr_text();
}

}  // namespace
}  // namespace qm::host
