#include "host/host_run.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "async/blocking_pool.hpp"
#include "host/data_folder.hpp"
#include "host/listening_ports.hpp"
#include "net/router.hpp"
#include "support/temp_folder.hpp"

namespace qm::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A free loopback port: bound, read and released again.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool can_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Marks its end however it ends: the stop's cancellation is the only way within the test.
asio::awaitable<void> wait_an_hour(bool& ended) {
  struct Mark {
    bool& ended;
    ~Mark() { ended = true; }
  } mark{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// Records what the run did; fires the stop as soon as it is armed unless told to fail.
class RecordingTrigger final : public StopTrigger {
 public:
  explicit RecordingTrigger(std::error_code arm_error, std::vector<std::string>& steps)
      : arm_error_(arm_error), steps_(steps) {}
  std::error_code arm() override {
    steps_.push_back("arm");
    return arm_error_;
  }
  asio::awaitable<void> wait() override { co_return; }

 private:
  std::error_code arm_error_;
  std::vector<std::string>& steps_;
};

// Which listener finds its port held by another socket.
enum class Taken { none, authoring, asset };

struct RunCase {
  const char* name;
  std::error_code arm_error;
  bool state_fails;
  bool asset_router_fails;
  Taken taken;
  std::string debug_form;  // empty: the run succeeds
  std::vector<std::string> steps;
  bool tasks_throw = false;  // after spawning their task
};

class HostRun : public ::testing::TestWithParam<RunCase> {
 protected:
  test::TempFolder folder_;
  const fs::path root_ = folder_.path();
};

TEST_P(HostRun, StopsAtTheFirstFailureAndReleasesTheListeners) {
  std::vector<std::string> steps;
  HostConfigs configs;
  configs.host.set_data_dir(root_ / "data");
  test::TakenPort held;
  configs.host.authoring_addr = {"127.0.0.1",
                                 GetParam().taken == Taken::authoring ? held.port() : free_port()};
  configs.host.asset_addr = {"127.0.0.1", GetParam().taken == Taken::asset ? held.port() : free_port()};
  std::vector<std::uint16_t> ports;  // the ports the run may have bound, all released at its end
  if (GetParam().taken != Taken::authoring) ports.push_back(configs.host.authoring_addr.port);
  if (GetParam().taken != Taken::asset) ports.push_back(configs.host.asset_addr.port);

  HostParts parts;
  parts.build_state = [&](std::shared_ptr<const HostConfig> config,
                          const HostRuntime& runtime) -> asio::awaitable<Expected<HostState, ProcessError>> {
    steps.push_back("state");
    EXPECT_TRUE(fs::is_directory(config->data_dir)) << "the data folder exists before the state is built";
    if (GetParam().state_fails)
      co_return Unexpected(ProcessError::wrapped("Checksum", "document checksum does not match"));
    co_return co_await build_host_state(std::move(config), runtime);
  };
  // A background task that would run for an hour: every run, served or failed, must end it.
  bool task_ended = false;
  parts.start_tasks = [&](HostState state) {
    steps.push_back("tasks");
    state.app.tasks->spawn(wait_an_hour(task_ended));
    if (GetParam().tasks_throw) throw std::runtime_error("start-up task could not start");
  };
  parts.build_asset_router = [&](asset_server::AssetServerConfig)
      -> Expected<std::shared_ptr<const net::Router>, asset_server::AssetServerError> {
    steps.push_back("asset router");
    if (GetParam().asset_router_fails)
      return Unexpected(asset_server::AssetServerError::root_not_found("player asset root", "/gone", "x"));
    return std::shared_ptr<const net::Router>(std::make_shared<net::Router>());
  };

  RecordingTrigger trigger(GetParam().arm_error, steps);
  asio::io_context io;
  async::BlockingPool blocking(1);
  Expected<void, ProcessError> result;
  ReadyNotice ready = [&] { steps.push_back("ready"); };
  // Where the process starts its other io threads: only a run that listens may call it, once.
  auto listening = [&] { steps.push_back("listening"); };
  asio::co_spawn(io,
                 run_host({io, blocking, platform::process_environment, listening}, std::move(configs),
                          trigger, std::move(ready), std::move(parts)),
                 [&](std::exception_ptr crashed, Expected<void, ProcessError> outcome) {
                   ASSERT_FALSE(crashed);
                   result = std::move(outcome);
                 });
  io.run();

  if (GetParam().debug_form.empty()) {
    EXPECT_TRUE(result) << result.error().debug_form();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug_form(), GetParam().debug_form);
  }
  EXPECT_EQ(steps, GetParam().steps);
  if (!GetParam().state_fails) {
    EXPECT_TRUE(task_ended);
  }
  for (const auto port : ports) EXPECT_TRUE(can_bind(port)) << "port " << port << " still held";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostRun,
    ::testing::Values(
        RunCase{"ServesUntilTheStop",
                {},
                false,
                false,
                Taken::none,
                "",
                {"state", "tasks", "asset router", "arm", "listening", "ready"}},
        RunCase{"StopSignalThatCannotBeInstalledRefusesToServe",
                std::error_code(EPERM, std::generic_category()),
                false,
                false,
                Taken::none,
                R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })",
                {"state", "tasks", "asset router", "arm"}},
        RunCase{"AssetCatalogueRefusal",
                {},
                false,
                true,
                Taken::none,
                R"~("player asset root not found: /gone (x)")~",
                {"state", "tasks", "asset router"}},
        RunCase{"StateBuildFailure", {}, true, false, Taken::none, "Checksum", {"state"}},
        // The state and the start-up tasks come first; no router is built and nothing is announced.
        RunCase{"AuthoringPortInUse",
                {},
                false,
                false,
                Taken::authoring,
                R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })",
                {"state", "tasks"}},
        // The authoring listener was bound already: it must be closed again.
        RunCase{"AssetPortInUse",
                {},
                false,
                false,
                Taken::asset,
                R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })",
                {"state", "tasks"}},
        // What was spawned before the throw is stopped too, or it keeps the run from ending.
        RunCase{"StartUpTasksThatThrow",
                {},
                false,
                false,
                Taken::none,
                "start-up task could not start",
                {"state", "tasks"},
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// Another holder of the data folder's lock: the run refuses before it sweeps, builds or binds
// anything, so the other's save in progress keeps its temporary folder.
TEST(HostRunLock, DataFolderInUseRefusesBeforeTheSweep) {
  test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  const fs::path in_progress = data / ".atomicwriteAb12Cd";
  fs::create_directories(in_progress);
  auto other = DataFolderLock::take(data);
  ASSERT_TRUE(other);

  HostConfigs configs;
  configs.host.set_data_dir(data);
  configs.host.authoring_addr = {"127.0.0.1", 0};
  configs.host.asset_addr = {"127.0.0.1", 0};
  std::vector<std::string> steps;
  HostParts parts;
  parts.build_state = [&](std::shared_ptr<const HostConfig>,
                          const HostRuntime&) -> asio::awaitable<Expected<HostState, ProcessError>> {
    steps.push_back("state");
    co_return Unexpected(ProcessError::text("not reached"));
  };
  RecordingTrigger trigger({}, steps);
  asio::io_context io;
  async::BlockingPool blocking(1);
  Expected<void, ProcessError> result;
  asio::co_spawn(io,
                 run_host({io, blocking, platform::process_environment}, std::move(configs), trigger, {},
                          std::move(parts)),
                 [&](std::exception_ptr crashed, Expected<void, ProcessError> outcome) {
                   ASSERT_FALSE(crashed);
                   result = std::move(outcome);
                 });
  io.run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug_form(), "Custom { kind: Other, error: \"data folder " + data.string() +
                                             " is in use by another Quillmere service\" }");
  EXPECT_EQ(steps, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(in_progress));
}

}  // namespace
}  // namespace qm::host
