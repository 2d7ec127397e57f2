// What an optimizer run orphans, through the real binary: the service makes itself its descendants'
// reaper at start-up, so the orphan comes back to it and is ended and reaped with the run. This
// test program never takes that role itself, so without the service's own, the orphans would go
// on to another reaper and outlive the run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "host/listening_ports.hpp"
#include "json/reader.hpp"
#include "net/client/http_client.hpp"
#include "support/child_process.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"
#include "text/sha256.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;
constexpr const char* kListening = "HalvexMR Quillmere service listening";
const std::string kToken(40, 't');

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

struct OrphanReport {
  pid_t orphan = 0;
  pid_t parent = 0;
  pid_t leftover = 0;
};

// Ends whatever a failing run left running, so that nothing outlives the test.
struct KillAtEnd {
  const OrphanReport& report;
  ~KillAtEnd() {
    for (const pid_t pid : {report.orphan, report.leftover}) {
      if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }
};

TEST(ServiceOptimizerRun, WhatTheRunOrphansComesBackToTheServiceAndIsReaped) {
  test::TempFolder temp;
  fs::create_directories(temp.path() / "authoring");
  fs::create_directories(temp.path() / "assets");
  const std::string source = "imported archive bytes";
  const std::string digest = text::sha256_hex(source);
  temp.write_file("data/imports/" + digest + "/source.archive", source);
  const fs::path report_path = temp.path() / "orphans";

  test::ChildProcess service(test::ChildProcessOptions{
      QM_SERVICE_BINARY,
      {"--bind", "127.0.0.1", "--port", "0", "--asset-bind", "127.0.0.1", "--asset-port", "0",
       "--authoring-dir", (temp.path() / "authoring").string(), "--player-asset-root",
       (temp.path() / "assets").string(), "--data-dir", (temp.path() / "data").string()},
      std::vector<std::string>{"NO_COLOR=1", "QUILLMERE_ADMIN_NATIVE_TOKEN=" + kToken,
                               std::string("QUILLMERE_OPTIMIZER=") + QM_ORPHANING_OPTIMIZER,
                               "QM_ORPHAN_REPORT=" + report_path.string()},
      std::nullopt});
  ASSERT_TRUE(service.wait_for_stdout(kListening, kDeadline)) << service.stderr_text();
  std::uint16_t port = 0;
  for (const auto candidate : test::wait_for_listening_ports(service.pid(), 2, kDeadline)) {
    if (test::http_get(candidate, "/admin/runtime").rfind("HTTP/1.1 403", 0) == 0) port = candidate;
  }
  ASSERT_NE(port, 0) << "no authoring listener found";

  auto client = net::HttpClient::create();
  ASSERT_TRUE(client);
  const auto call = [&](std::string method, std::string target, std::string body) {
    net::ClientRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.headers = {{"x-quillmere-native-token", kToken}};
    if (!body.empty()) request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(body);
    request.timeout = 20s;
    auto answer = test::run_coroutine(client->send(request));
    EXPECT_TRUE(answer) << request.method << " " << target;
    return answer ? *answer : net::ClientResponse{};
  };
  const auto started = call("POST", "/api/admin/sketchfab/optimization/jobs",
                            R"({"sourceSha256":")" + digest + R"(","profile":"quest3-balanced"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const auto job = json::parse(started.body);
  ASSERT_TRUE(job && job->find("id")) << started.body;
  const std::string path = "/api/admin/sketchfab/optimization/jobs/" + job->find("id")->as_string();

  std::string state;
  ASSERT_TRUE(test::wait_for(
      [&] {
        const auto record = json::parse(call("GET", path, "").body);
        const json::Value* value = record ? record->find("state") : nullptr;
        state = value != nullptr && value->is_string() ? value->as_string() : "";
        return state != "queued" && state != "running" && state != "validating";
      },
      kDeadline));
  EXPECT_EQ(state, "failed");

  OrphanReport report;
  std::ifstream(report_path) >> report.orphan >> report.parent >> report.leftover;
  const KillAtEnd leftovers{report};
  ASSERT_GT(report.orphan, 0) << "the stand-in wrote no report";
  EXPECT_EQ(report.parent, service.pid()) << "the orphan went to another reaper";
  // Both were ended and reaped before the job's end was recorded: not even a zombie is left.
  EXPECT_TRUE(process_gone(report.orphan));
  EXPECT_TRUE(process_gone(report.leftover));

  service.send_signal(SIGINT);
  const auto exit = service.wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 0) << service.stderr_text();
}

}  // namespace
}  // namespace qm::host
