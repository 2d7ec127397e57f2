#include "runtime_pairing/device_scan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <map>

#include "net/run_handler.hpp"
#include "runtime_pairing/pairing_fixture.hpp"
#include "support/fake_runtime.hpp"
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

}  // namespace
}  // namespace qm::runtime_pairing
