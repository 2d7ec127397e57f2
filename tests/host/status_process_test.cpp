// /status from the real binary started on port 0: it reports the port the listener is bound to,
// as the README's first curl line shows it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "host/listening_ports.hpp"
#include "json/reader.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

std::string body_of(const std::string& answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : answer.substr(head_end + 4);
}

TEST(StatusProcess, ReportsTheBoundAuthoringPort) {
  test::TempFolder folder;
  fs::create_directories(folder.path() / "authoring");
  fs::create_directories(folder.path() / "assets");
  test::ChildProcess child(test::ChildProcessOptions{
      QM_SERVICE_BINARY,
      {"--bind", "127.0.0.1", "--port", "0", "--asset-bind", "127.0.0.1", "--asset-port", "0",
       "--authoring-dir", (folder.path() / "authoring").string(), "--player-asset-root",
       (folder.path() / "assets").string(), "--data-dir", (folder.path() / "data").string()},
      std::vector<std::string>{"NO_COLOR=1"},
      std::nullopt});
  const auto ports = test::wait_for_listening_ports(child.pid(), 2, kDeadline);
  ASSERT_EQ(ports.size(), 2u) << child.stderr_text();

  std::optional<std::uint16_t> authoring_port;
  std::string status;
  for (const auto port : ports) {
    const std::string answer = test::wait_for_http_answer(port, "/status", kDeadline);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) continue;  // the asset listener has no /status
    authoring_port = port;
    status = body_of(answer);
  }
  ASSERT_TRUE(authoring_port) << "no listener answered /status";
  const auto parsed = json::parse(status);
  ASSERT_TRUE(parsed) << status;
  const json::Value* address = parsed->find("address");
  EXPECT_EQ(address->find("port")->as_uint(), *authoring_port);
  EXPECT_EQ(address->find("host")->as_string(), "127.0.0.1");
  EXPECT_EQ(address->find("demoRoomUrl")->as_string(), "http://127.0.0.1");
  EXPECT_EQ(parsed->find("authoringUrl")->as_string(), "http://127.0.0.1/authoring/");

  child.send_signal(SIGINT);
  const auto exit = child.wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 0);
}

}  // namespace
}  // namespace qm::host
