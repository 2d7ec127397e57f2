// Plays the service manager: a notify socket, the real binary started with --windows-service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "host/listening_ports.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kDeadline = 10s;

// The manager's end of the notify protocol: a datagram socket bound to a path or abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    timeval deadline{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }

  // The next datagram, or "" when none arrives before the deadline (or at once, when `wait` is false).
  std::string next(bool wait = true) {
    char buffer[4096];
    const auto got = ::recv(fd_, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class ServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "authoring");
    fs::create_directories(root_ / "assets");
  }

  std::vector<std::string> args(std::uint16_t port = 0) const {
    return {"--windows-service",
            "--bind",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--asset-bind",
            "127.0.0.1",
            "--asset-port",
            "0",
            "--authoring-dir",
            (root_ / "authoring").string(),
            "--player-asset-root",
            (root_ / "assets").string(),
            "--data-dir",
            (root_ / "data").string()};
  }

  static std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments,
                                             std::vector<std::string> environment) {
    environment.push_back("NO_COLOR=1");
    return std::make_unique<ChildProcess>(test::ChildProcessOptions{QM_SERVICE_BINARY, std::move(arguments),
                                                                    std::move(environment), std::nullopt});
  }

  static int exit_code(ChildProcess& child) {
    const auto exit = child.wait_for_exit(kDeadline);
    EXPECT_TRUE(exit && exit->exit_code) << "still running or ended by a signal";
    return exit && exit->exit_code ? *exit->exit_code : -1;
  }

  test::TempFolder folder_;
  fs::path root_;
};

struct StopControlCase {
  const char* name;
  bool abstract_socket;  // an abstract socket name ('@…') rather than a path
  int stop_signal;       // both stand for the manager's Stop control
};

class ServiceRun : public ServiceMode, public ::testing::WithParamInterface<StopControlCase> {};

TEST_P(ServiceRun, ReportsReadyServesAndStops) {
  const std::string name =
      !GetParam().abstract_socket ? (root_ / "notify").string() : "@qm-notify-" + std::to_string(::getpid());
  NotifySocket manager(name);
  std::ofstream(root_ / "authoring" / "index.html") << "<p>authoring page</p>";
  auto child = start(args(), {"NOTIFY_SOCKET=" + name});

  EXPECT_EQ(manager.next(), "STATUS=starting\nEXTEND_TIMEOUT_USEC=20000000");
  ASSERT_EQ(manager.next(), "READY=1") << child->stdout_text() << child->stderr_text();
  EXPECT_TRUE(child->wait_for_stdout("HalvexMR Quillmere service listening", kDeadline));
  const auto ports = test::listening_ports(child->pid());
  ASSERT_EQ(ports.size(), 2u);
  // Both listeners answer; only the authoring one serves the authoring page.
  int authoring_answers = 0;
  for (const auto port : ports) {
    const auto answer = test::http_get(port, "/authoring/");
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << port;
    if (answer.rfind("HTTP/1.1 200", 0) == 0 && answer.ends_with("<p>authoring page</p>"))
      ++authoring_answers;
  }
  EXPECT_EQ(authoring_answers, 1);

  child->send_signal(GetParam().stop_signal);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_EQ(manager.next(), "STATUS=stopped");
  EXPECT_EQ(exit_code(*child), 0) << child->stderr_text();
  EXPECT_EQ(child->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Controls, ServiceRun,
                         ::testing::Values(StopControlCase{"PathSocketTerminate", false, SIGTERM},
                                           StopControlCase{"AbstractSocketInterrupt", true, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop sent as soon as the service reports starting is kept: the run still finishes starting
// and reports ready, then stops at once and exits cleanly (the stop may also land after ready
// when start-up is quick, so the two reports may come in either order).
TEST_F(ServiceMode, StopDuringStartUpIsKept) {
  NotifySocket manager((root_ / "notify").string());
  auto child = start(args(), {"NOTIFY_SOCKET=" + manager.name()});
  ASSERT_EQ(manager.next(), "STATUS=starting\nEXTEND_TIMEOUT_USEC=20000000") << child->stderr_text();
  child->send_signal(SIGTERM);

  std::multiset<std::string> before_stopped;
  std::string report;
  while (!(report = manager.next()).empty() && report != "STATUS=stopped") before_stopped.insert(report);
  EXPECT_EQ(report, "STATUS=stopped");
  EXPECT_EQ(before_stopped, (std::multiset<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_EQ(exit_code(*child), 0) << child->stderr_text();
  EXPECT_EQ(child->stderr_text(), "");
}

struct FailedRunCase {
  const char* name;
  bool port_taken;
  bool scene_is_a_folder;  // a stored document that cannot be read
  std::string failure;     // the failure's text, as the manager and the failure event show it
  std::string errno_line;
};

class FailedServiceRun : public ServiceMode, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(FailedServiceRun, IsReportedAndEndsNonZero) {
  test::TakenPort taken;
  if (GetParam().scene_is_a_folder) fs::create_directories(root_ / "data" / "scene.doc");
  NotifySocket manager((root_ / "notify").string());
  auto child = start(args(GetParam().port_taken ? taken.port() : 0), {"NOTIFY_SOCKET=" + manager.name()});

  EXPECT_EQ(manager.next(), "STATUS=starting\nEXTEND_TIMEOUT_USEC=20000000");
  EXPECT_EQ(manager.next(), "STATUS=" + GetParam().failure + GetParam().errno_line);
  EXPECT_EQ(exit_code(*child), 1) << "the manager must see the failure to restart the service";
  EXPECT_TRUE(
      child->wait_for_stdout(" ERROR quillmere_service::windows_service: Windows service stopped after "
                             "failure error=\"" +
                                 GetParam().failure + "\"\n",
                             kDeadline))
      << child->stdout_text();
  EXPECT_EQ(child->stderr_text(), "") << "the failure is reported to the manager, not as an Error line";
  EXPECT_EQ(manager.next(false), "") << "never ready";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedServiceRun,
    ::testing::Values(FailedRunCase{"PortInUse", true, false, "Address already in use (os error 98)",
                                    "\nERRNO=98"},
                      FailedRunCase{"UnreadableDocument", false, true,
                                    "document I/O failed: Is a directory (os error 21)", "\nERRNO=21"}),
    [](const auto& info) { return std::string(info.param.name); });

// The manager's socket is named but nobody listens there: the starting report fails, so does the
// stopped report, and the run ends with the failure event and a non-zero status, serving nothing.
TEST_F(ServiceMode, NotifySocketThatCannotBeReachedFailsTheRun) {
  auto child = start(args(), {"NOTIFY_SOCKET=" + (root_ / "nobody").string()});
  EXPECT_EQ(exit_code(*child), 1);
  EXPECT_NE(
      child->stdout_text().find(" ERROR quillmere_service::windows_service: Windows service stopped after "
                                "failure error=\"No such file or directory (os error 2)\"\n"),
      std::string::npos)
      << child->stdout_text();
  EXPECT_EQ(child->stdout_text().find("HalvexMR Quillmere service listening"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "data")) << "the run never started";
  EXPECT_EQ(child->stderr_text(), "");
}

TEST_F(ServiceMode, WithoutNotifySocketFailsLikeAConsoleStart) {
  auto child = start(args(), {});
  EXPECT_EQ(exit_code(*child), 1);
  EXPECT_EQ(
      child->stderr_text(),
      "Error: Os { code: 107, kind: NotConnected, message: \"Transport endpoint is not connected\" }\n");
  EXPECT_EQ(child->stdout_text(), "");
}

TEST_F(ServiceMode, BadCommandLineNeverReachesTheManager) {
  NotifySocket manager((root_ / "notify").string());
  auto arguments = args();
  arguments[10] = (root_ / "missing").string();  // --authoring-dir
  auto child = start(arguments, {"NOTIFY_SOCKET=" + manager.name()});
  EXPECT_EQ(exit_code(*child), 1);
  EXPECT_EQ(child->stderr_text(), "Error: Custom { kind: Other, error: \"--authoring-dir not found: " +
                                      (root_ / "missing").string() +
                                      " (No such file or directory (os error 2))\" }\n");
  EXPECT_EQ(manager.next(false), "");
}

}  // namespace
}  // namespace qm::host
