#include "runtime_pairing/device_scan.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <map>

#include "net/run_handler.hpp"
#include "runtime_pairing/pairing_fixture.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"

namespace qm::runtime_pairing {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;
using qm::test::wait_for;

// Every scan here stays on 127.0.0.x: the prefix is always given.
platform::EnvLookup scan_env(const std::vector<const FakeRuntime*>& runtimes, std::string timeout_ms) {
  std::string ports;
  for (const FakeRuntime* runtime : runtimes) ports += std::to_string(runtime->port()) + ",";
  std::map<std::string, std::string> table{{std::string(kScanPrefixesVariable), "127.0.0"},
                                           {std::string(kScanPortsVariable), ports},
                                           {std::string(kScanTimeoutVariable), std::move(timeout_ms)}};
  return [table](const std::string& name) -> std::optional<std::string> {
    auto found = table.find(name);
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

class DeviceScanTest : public test::PairingFixture {
 protected:
  DeviceScanTest() {
    with_master.answer("GET", "/api/headsets", ScriptedAnswer::json(200, R"([{"id":"H1","isMaster":true}])"));
    status_only.answer("GET", "/api/status", ScriptedAnswer::json(200, R"({"ok":true})"));
    hanging->answer("GET", "/api/headsets", ScriptedAnswer::silence());
    hanging->answer("GET", "/api/status", ScriptedAnswer::silence());
  }

  FakeRuntime with_master;
  FakeRuntime status_only;
  std::unique_ptr<FakeRuntime> hanging = std::make_unique<FakeRuntime>();
};

TEST_F(DeviceScanTest, ListsOnlyAnsweringRuntimesSortedAndEndsDespiteAHangingOne) {
  // The hanging runtime holds only its headsets request; the limit is generous for a loaded machine.
  hanging->answer("GET", "/api/status", ScriptedAnswer::text(404, ""));
  auto pairing = make_pairing();
  const auto found =
      run(scan_devices(pairing, scan_env({&with_master, &status_only, hanging.get()}, "3000")));

  std::vector<std::string> urls;
  for (const auto& candidate : found) urls.push_back(candidate.runtime_url);
  std::vector<std::string> expected{with_master.base_url(), status_only.base_url()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(urls, expected);
  for (const auto& candidate : found) {
    EXPECT_EQ(candidate.source, CandidateSource::LanScan);
    if (candidate.runtime_url == with_master.base_url()) {
      EXPECT_EQ(candidate.label, "Quest runtime (H1)");
      EXPECT_EQ(candidate.status, "Runtime ready with 1 headset(s).");
    } else {
      EXPECT_EQ(candidate.label, "Quest runtime on LAN");
      EXPECT_EQ(candidate.status, "Runtime answered, but no headsets were reported.");
    }
  }
  EXPECT_EQ(pairing->device_scans.probes_in_flight(), 0u);
}

TEST_F(DeviceScanTest, KnownAddressKeepsItsSourceAndIsProbedOnce) {
  configured_runtime_url = with_master.base_url() + "/ ";
  RuntimePairingState state;
  state.runtime_url = with_master.base_url();
  store->put(PairingCredential{status_only.base_url(), "studio", "c", "t"});
  auto pairing = make_pairing(state);
  const auto found = run(scan_devices(pairing, scan_env({&with_master, &status_only}, "10000")));

  ASSERT_EQ(found.size(), 2u);
  for (const auto& candidate : found) {
    if (candidate.runtime_url == with_master.base_url()) {
      EXPECT_EQ(candidate.source, CandidateSource::Configured);
      EXPECT_EQ(candidate.label, "Configured Quest runtime");
    } else {
      EXPECT_EQ(candidate.source, CandidateSource::Stored);
      EXPECT_EQ(candidate.label, "Previously paired Quest runtime");
    }
  }
  EXPECT_EQ(with_master.requests().size(), 2u);
  EXPECT_EQ(status_only.requests().size(), 2u);
}

TEST_F(DeviceScanTest, ZeroTimeoutEndsTheScanAtOnce) {
  auto pairing = make_pairing();
  const auto found = run(scan_devices(pairing, scan_env({hanging.get()}, "0")));
  EXPECT_TRUE(found.empty());
}

TEST_F(DeviceScanTest, ConcurrentCallersShareOneScan) {
  auto pairing = make_pairing();
  // Long enough that only the hanging runtime's end finishes the scan.
  const auto env = scan_env({&with_master, &status_only, hanging.get()}, "600000");
  constexpr std::size_t kCallers = 50;
  std::vector<std::future<std::vector<RuntimeCandidate>>> callers;
  for (std::size_t i = 0; i < kCallers; ++i) callers.push_back(start(scan_devices(pairing, env)));

  ASSERT_TRUE(wait_for([&] { return pairing->device_scans.waiting() == kCallers; }, 60s));
  ASSERT_TRUE(with_master.wait_for_requests(2, 60s));
  ASSERT_TRUE(status_only.wait_for_requests(2, 60s));
  hanging.reset();  // drops the held connection: the last probe fails and the scan ends

  for (auto& caller : callers) {
    const auto found = caller.get();
    ASSERT_EQ(found.size(), 2u);
  }
  EXPECT_EQ(with_master.requests().size(), 2u);
  EXPECT_EQ(status_only.requests().size(), 2u);
  EXPECT_EQ(pairing->device_scans.waiting(), 0u);
}

TEST_F(DeviceScanTest, LastCallerLeavingCancelsTheScanAndTheNextCallerStartsAfresh) {
  auto pairing = make_pairing();
  boost::asio::io_context& io = io_context();
  auto strand = boost::asio::make_strand(io);
  boost::asio::cancellation_signal leave;
  auto caller =
      boost::asio::co_spawn(strand, scan_devices(pairing, scan_env({hanging.get()}, "600000")),
                            boost::asio::bind_cancellation_slot(leave.slot(), boost::asio::use_future));
  ASSERT_TRUE(
      wait_for([&] { return hanging->connections() >= 1 && pairing->device_scans.waiting() == 1; }, 60s));

  boost::asio::post(strand, [&] { leave.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_THROW(caller.get(), boost::system::system_error);
  EXPECT_TRUE(wait_for([&] { return pairing->device_scans.probes_in_flight() == 0; }, 60s));
  EXPECT_EQ(pairing->device_scans.waiting(), 0u);

  // A new scan, with the settings read again.
  const auto found = run(scan_devices(pairing, scan_env({&with_master}, "10000")));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().runtime_url, with_master.base_url());
}

TEST_F(DeviceScanTest, ProbesBeyondTheCapWaitForAPermitAndAllRun) {
  auto pairing = make_pairing();
  DeviceScanner scanner(1);
  const auto env = scan_env({&with_master, &status_only}, "10000");
  ScanStart start = [pairing, env] { return plan_device_scan(pairing, env); };
  const auto found = run(scanner.join(std::move(start)));
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(scanner.probes_in_flight(), 0u);
}

TEST_F(DeviceScanTest, EndpointServesAnyPeerWithAJsonArray) {
  auto pairing = make_pairing();
  net::Router router = build_device_scan_router(pairing, scan_env({&status_only}, "10000"));
  auto req = std::make_shared<net::Request>(net::test::make_request(net::Method::Get, "/api/devices"));
  req->peer = net::PeerAddress::v4({192, 168, 1, 20}, 40000);
  const net::Response answer =
      run([](net::Router router, std::shared_ptr<net::Request> req) -> boost::asio::awaitable<net::Response> {
        co_return co_await router.handle(*req);
      }(std::move(router), req));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            "[{\"runtimeUrl\":\"" + status_only.base_url() +
                R"(","label":"Quest runtime on LAN","source":"lanScan","reachable":true,)"
                R"("status":"Runtime answered, but no headsets were reported.","masterHeadset":null,)"
                R"("headsetCount":0,"headsets":[]}])");
}

// ---- Descriptors ---------------------------------------------------------------------------------

// Loopback listeners on one port, one per address 127.0.0.1 to 127.0.0.254, that complete every
// connection (the kernel does, from the backlog) and never answer.
class SilentListeners {
 public:
  SilentListeners() {
    for (int attempt = 0; attempt < 20 && fds_.empty(); ++attempt) try_bind();
  }
  ~SilentListeners() { close_all(); }
  std::uint16_t port() const { return port_; }
  bool ready() const { return fds_.size() == 254; }
  const std::vector<int>& fds() const { return fds_; }

 private:
  void try_bind() {
    for (int host = 1; host <= 254; ++host) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(host));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(fd, SOMAXCONN) != 0) {
        if (fd >= 0) ::close(fd);
        close_all();  // that port is taken on some address: another one
        return;
      }
      fds_.push_back(fd);
      if (port_ == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
      }
    }
  }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    port_ = 0;
  }

  std::vector<int> fds_;
  std::uint16_t port_ = 0;
};

struct ScanUnderLimit {
  int saves = 0;
  int failed_saves = 0;
  std::size_t most_probes_in_flight = 0;
  bool runtime_listed = false;
};

// In the child, whose descriptor limits are both 64: a scan of 254 silent targets (and the fake
// runtime's port on the same hosts) runs while documents are saved over and over.
ScanUnderLimit scan_while_saving(std::uint16_t silent_port, std::uint16_t runtime_port,
                                 const std::filesystem::path& folder) {
  rlimit limit{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ScanUnderLimit out;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  {
    DeviceScanner scanner;  // sized by the limit now in force, as at the service's start
    std::map<std::string, std::string> table{
        {std::string(kScanPrefixesVariable), "127.0.0"},
        {std::string(kScanPortsVariable), std::to_string(silent_port) + "," + std::to_string(runtime_port)}};
    ScanStart start = [table]() -> boost::asio::awaitable<ScanPlan> {
      ScanPlan plan;
      if (auto client = net::HttpClient::create()) plan.client.emplace(std::move(*client));
      plan.addresses =
          ScanAddresses::from_environment([table](const std::string& name) -> std::optional<std::string> {
            auto found = table.find(name);
            if (found == table.end()) return std::nullopt;
            return found->second;
          });
      co_return plan;
    };
    auto strand = boost::asio::make_strand(io);
    auto scan = boost::asio::co_spawn(strand, scanner.join(std::move(start)), boost::asio::use_future);
    const std::string document(4096, 'd');
    while (scan.wait_for(2ms) != std::future_status::ready) {
      out.most_probes_in_flight = std::max(out.most_probes_in_flight, scanner.probes_in_flight());
      ++out.saves;
      // Written aside, then put in place: what a document save does with descriptors.
      const std::filesystem::path aside = folder / "scene.json.tmp";
      const int fd = ::open(aside.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      const bool written =
          fd >= 0 && ::write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
      if (fd >= 0) ::close(fd);
      if (!written || ::rename(aside.c_str(), (folder / "scene.json").c_str()) != 0) ++out.failed_saves;
    }
    for (const RuntimeCandidate& found : scan.get()) {
      if (found.runtime_url == "http://127.0.0.1:" + std::to_string(runtime_port)) out.runtime_listed = true;
    }
  }
  work.reset();
  for (auto& t : threads) t.join();
  return out;
}

// A scan of unanswering hosts under a descriptor limit of 64 leaves the descriptors that saves
// need, and still lists the runtime that answers.
TEST(DeviceScanDescriptors, ScanUnderASmallLimitLeavesSavesTheirDescriptors) {
  SilentListeners silent;
  ASSERT_TRUE(silent.ready()) << "no port was free on every loopback address";
  const qm::test::TempFolder folder;
  int to_child[2];
  int report[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(report), 0);
  // Forked before this test starts a thread: a thread of the parent's caught holding a lock
  // would leave that lock held for ever in the child.
  const pid_t child = ::fork();
  if (child == 0) {
    // Only what the scan and the saves open may count against the limit: nothing inherited.
    std::vector<int> inherited;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      if (fd > 2 && fd != report[1] && fd != to_child[0]) inherited.push_back(fd);
    }
    for (int fd : inherited) ::close(fd);
    std::uint16_t runtime_port = 0;
    if (::read(to_child[0], &runtime_port, sizeof runtime_port) != static_cast<ssize_t>(sizeof runtime_port))
      ::_exit(1);
    ::close(to_child[0]);
    const ScanUnderLimit result = scan_while_saving(silent.port(), runtime_port, folder.path());
    (void)!::write(report[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(report[1]);
  ScanUnderLimit result;
  bool reported = false;
  {
    FakeRuntime runtime;
    // Either answer lists it: a loaded machine gets two chances within the probe's time limit.
    runtime.answer("GET", "/api/headsets", ScriptedAnswer::json(200, R"([{"id":"H1","isMaster":true}])"));
    runtime.answer("GET", "/api/status", ScriptedAnswer::json(200, R"({"ok":true})"));
    const std::uint16_t port = runtime.port();
    (void)!::write(to_child[1], &port, sizeof port);
    // A scan that never ends fails the test instead of hanging it.
    pollfd wait{report[0], POLLIN, 0};
    if (::poll(&wait, 1, 180'000) == 1)
      reported = ::read(report[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    if (!reported) ::kill(child, SIGKILL);
  }
  ::close(to_child[1]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(reported) << "the child ended without a report";
  EXPECT_LE(result.most_probes_in_flight, 16u) << "a quarter of 64";
  EXPECT_GT(result.saves, 0);
  EXPECT_EQ(result.failed_saves, 0) << "of " << result.saves;
  EXPECT_TRUE(result.runtime_listed);
}

// The cap follows the limit in force, up to one default scan's worth.
TEST(DeviceScanDescriptors, ProbeCapIsAQuarterOfTheLimitUpToFiveHundredTwelve) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 4096) ::_exit(0);
    limit.rlim_cur = 200;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (default_max_probes_in_flight() != 50) ::_exit(1);
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::_exit(default_max_probes_in_flight() == 512 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::runtime_pairing
