// The pairing as a user meets it: the real binary restores a stored pairing before it listens,
// whatever the runtime does, and a pairing made through /admin/runtime survives a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "host/listening_ports.hpp"
#include "json/reader.hpp"
#include "net/client/http_client.hpp"
#include "platform/credential_files.hpp"
#include "runtime_pairing/credential_store.hpp"
#include "support/child_process.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRuntime;
using test::ScriptedAnswer;

constexpr auto kDeadline = 30s;
constexpr const char* kListening = "HalvexMR Quillmere service listening";
const std::string kToken(40, 'k');

class PairingProcess : public ::testing::Test {
 protected:
  PairingProcess() {
    fs::create_directories(temp / "authoring");
    fs::create_directories(temp / "assets");
  }

  std::unique_ptr<test::ChildProcess> start_service(std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"--bind",
                                          "127.0.0.1",
                                          "--port",
                                          "0",
                                          "--asset-bind",
                                          "127.0.0.1",
                                          "--asset-port",
                                          "0",
                                          "--authoring-dir",
                                          (temp / "authoring").string(),
                                          "--player-asset-root",
                                          (temp / "assets").string(),
                                          "--data-dir",
                                          (temp / "data").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<test::ChildProcess>(test::ChildProcessOptions{
        QM_SERVICE_BINARY, std::move(arguments),
        std::vector<std::string>{"NO_COLOR=1", "QUILLMERE_ADMIN_NATIVE_TOKEN=" + kToken}, std::nullopt});
  }

  // The admin answer of the service's authoring listener: of the ports the child holds (its two,
  // and a fake runtime's listener it inherited), the one that routes /admin/runtime.
  net::ClientResponse admin(test::ChildProcess& service, std::string method, std::string body = "") const {
    auto ports = test::wait_for_listening_ports(service.pid(), 2 + runtime_ports.size(), 10s);
    std::erase_if(ports, [this](std::uint16_t port) {
      return std::find(runtime_ports.begin(), runtime_ports.end(), port) != runtime_ports.end();
    });
    EXPECT_EQ(ports.size(), 2u);
    auto client = net::HttpClient::create();
    for (const auto port : ports) {
      net::ClientRequest request;
      request.method = method;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/admin/runtime";
      request.headers.push_back({"x-quillmere-native-token", kToken});
      if (!body.empty()) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = body;
      }
      request.timeout = 20s;
      auto answer = test::run_coroutine(client->send(request));
      if (answer && answer->status != 404 && answer->status != 405) return *answer;
    }
    ADD_FAILURE() << "no listener answered /admin/runtime";
    return {};
  }

  std::uint16_t authoring_port(test::ChildProcess& service) const {
    auto ports = test::wait_for_listening_ports(service.pid(), 2 + runtime_ports.size(), 10s);
    for (const auto port : ports) {
      if (std::find(runtime_ports.begin(), runtime_ports.end(), port) != runtime_ports.end()) continue;
      if (test::http_get(port, "/admin/runtime").rfind("HTTP/1.1 403", 0) == 0) return port;
    }
    ADD_FAILURE() << "no authoring listener found";
    return 0;
  }

  std::string credential_status(test::ChildProcess& service) const {
    const auto answer = admin(service, "GET");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto view = json::parse(answer.body);
    return view && view->find("credentialStatus") ? view->find("credentialStatus")->as_string() : "";
  }

  static void stop(test::ChildProcess& service) {
    service.send_signal(SIGINT);
    const auto exit = service.wait_for_exit(kDeadline);
    ASSERT_TRUE(exit && exit->exit_code) << "did not stop";
    EXPECT_EQ(*exit->exit_code, 0) << service.stderr_text();
  }

  void store_credential(const std::string& runtime_url) const {
    const runtime_pairing::CredentialFileStore store(
        platform::CredentialFiles(temp / "data" / "credentials"));
    ASSERT_TRUE(store.save(runtime_pairing::PairingCredential{runtime_url, "studio", "ctrl", "token"}));
  }

  test::TempFolder temp;
  std::vector<std::uint16_t> runtime_ports;
};

struct StartupCase {
  std::string name;
  std::optional<ScriptedAnswer> headsets;  // none: nobody listens at the stored address
  std::string status;
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupRestoreProcess : public PairingProcess, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupRestoreProcess, ServiceListensWhateverTheRuntimeDoes) {
  std::optional<FakeRuntime> runtime;
  std::string runtime_url;
  if (GetParam().headsets) {
    runtime.emplace();
    runtime->answer("GET", "/api/headsets", *GetParam().headsets);
    runtime_url = runtime->base_url();
    runtime_ports.push_back(runtime->port());
  } else {
    FakeRuntime gone;
    runtime_url = gone.base_url();
  }
  store_credential(runtime_url);

  auto service = start_service();
  ASSERT_TRUE(service->wait_for_stdout(kListening, kDeadline)) << service->stderr_text();
  EXPECT_EQ(credential_status(*service), GetParam().status);
  stop(*service);
}

ScriptedAnswer redirect() {
  ScriptedAnswer moved = ScriptedAnswer::text(302, "");
  moved.headers.push_back({"Location", "http://127.0.0.1:9/"});
  return moved;
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, StartupRestoreProcess,
    ::testing::Values(StartupCase{"Unauthorized", ScriptedAnswer::text(401, "no"), "revokedOrInvalid"},
                      StartupCase{"ForbiddenWithOversizedBody",
                                  ScriptedAnswer::text(403, std::string(3 << 20, 'x')), "revokedOrInvalid"},
                      StartupCase{"ServerError", ScriptedAnswer::text(500, "down"), "reconnectRequired"},
                      StartupCase{"Refused", std::nullopt, "reconnectRequired"},
                      StartupCase{"Redirect", redirect(), "reconnectRequired"},
                      StartupCase{"Hang", ScriptedAnswer::silence(), "reconnectRequired"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PairingProcess, PairingSurvivesARestart) {
  FakeRuntime runtime;
  runtime.answer("POST", "/api/pair/request",
                 ScriptedAnswer::json(200, R"({"controllerId":"c1","trustToken":"t1"})"));
  runtime.answer("GET", "/api/status", ScriptedAnswer::json(200, R"({"masterHeadset":"Q1"})"));
  runtime_ports.push_back(runtime.port());

  auto service = start_service();
  ASSERT_TRUE(service->wait_for_stdout(kListening, kDeadline)) << service->stderr_text();
  EXPECT_EQ(credential_status(*service), "notConfigured");
  const auto paired =
      admin(*service, "PUT", R"({"runtimeUrl":")" + runtime.base_url() + R"(","label":"studio"})");
  ASSERT_EQ(paired.status, 200u) << paired.body;
  EXPECT_EQ(json::parse(paired.body)->find("paired")->as_bool(), true);
  stop(*service);

  const auto before_restart = runtime.requests().size();
  service = start_service({"--runtime-url", runtime.base_url() + "/"});
  ASSERT_TRUE(service->wait_for_stdout(kListening, kDeadline)) << service->stderr_text();
  EXPECT_EQ(credential_status(*service), "restored");
  const auto requests = runtime.requests();
  ASSERT_GT(requests.size(), before_restart);
  EXPECT_EQ(requests[before_restart].header("x-halvex-trust-token"), "t1");
  EXPECT_EQ(requests[before_restart].header("x-halvex-controller-id"), "c1");

  EXPECT_EQ(admin(*service, "DELETE").status, 200u);
  stop(*service);
  EXPECT_FALSE(fs::exists(temp / "data" / "credentials" / "HalvexXR%2FQuillmere%2FQuestRuntimePairing"));
}

// A runtime that is away at start-up is retried in the background until it answers; the service
// says so once on the console and preloads the scene.
TEST_F(PairingProcess, RuntimeThatReturnsIsReconnectedInTheBackground) {
  FakeRuntime runtime;
  runtime.answer_once("GET", "/api/headsets", ScriptedAnswer::text(503, "starting"));
  runtime.answer("GET", "/api/status", ScriptedAnswer::json(200, R"({"masterHeadset":"Q1"})"));
  runtime_ports.push_back(runtime.port());
  store_credential(runtime.base_url());

  auto service = start_service();
  ASSERT_TRUE(service->wait_for_stdout(kListening, kDeadline)) << service->stderr_text();
  ASSERT_TRUE(
      service->wait_for_stdout(" INFO quillmere_service::host::state: secure Quest pairing reconnected after "
                               "runtime became available\n",
                               kDeadline))
      << service->stdout_text();
  EXPECT_EQ(credential_status(*service), "restored");
  const auto out = service->stdout_text();
  const auto reconnected = out.find("secure Quest pairing reconnected");
  EXPECT_EQ(out.find("secure Quest pairing reconnected", reconnected + 1), std::string::npos)
      << "exactly once";
  EXPECT_NE(out.find("restored runtime scene preload completed", reconnected), std::string::npos) << out;
  stop(*service);
}

// The session never abandons a handler, so a pairing whose client hung up still saves and swaps:
// the stored credential and the state agree afterwards.
TEST_F(PairingProcess, PairingCompletesAfterItsClientHangsUp) {
  FakeRuntime runtime;
  ScriptedAnswer approved = ScriptedAnswer::json(200, R"({"controllerId":"c1","trustToken":"t1"})");
  approved.delay = 300ms;  // the operator approves on the headset after the client has gone
  runtime.answer("POST", "/api/pair/request", approved);
  runtime_ports.push_back(runtime.port());
  auto service = start_service();
  ASSERT_TRUE(service->wait_for_stdout(kListening, kDeadline)) << service->stderr_text();
  ASSERT_EQ(credential_status(*service), "notConfigured");
  const std::uint16_t port = authoring_port(*service);

  const std::string body = R"({"runtimeUrl":")" + runtime.base_url() + R"(","label":"studio"})";
  const std::string request =
      "PUT /admin/runtime HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quillmere-native-token: " + kToken +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(runtime.wait_for_requests(1, kDeadline)) << "the pairing request went out";
  ::close(fd);

  EXPECT_TRUE(test::wait_for([&] { return credential_status(*service) == "pairedThisSession"; }, kDeadline));
  const runtime_pairing::CredentialFileStore store(platform::CredentialFiles(temp / "data" / "credentials"));
  const auto stored = store.load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->trust_token, "t1");
  stop(*service);
}

}  // namespace
}  // namespace qm::host
