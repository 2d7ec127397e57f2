#include "runtime_pairing/discovery.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "net/run_handler.hpp"
#include "runtime_pairing/pairing_fixture.hpp"
#include "runtime_pairing/runtime_endpoints.hpp"
#include "support/fake_runtime.hpp"

namespace qm::runtime_pairing {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;

const net::PeerAddress kLoopback = net::PeerAddress::v4({127, 0, 0, 1}, 40000);
const net::PeerAddress kLan = net::PeerAddress::v4({192, 168, 1, 20}, 40000);

struct LabelCase {
  CandidateSource source;
  std::optional<std::string> master;
  std::string known_label;
  std::string device_label;
};

class CandidateLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(CandidateLabelTest, BySourceAndForScannedRuntimesByMaster) {
  EXPECT_EQ(runtime_candidate_label(GetParam().source), GetParam().known_label);
  EXPECT_EQ(device_candidate_label(GetParam().source, GetParam().master), GetParam().device_label);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CandidateLabelTest,
    ::testing::Values(
        LabelCase{CandidateSource::Configured, "H1", "Configured Quest runtime", "Configured Quest runtime"},
        LabelCase{CandidateSource::Stored, std::nullopt, "Previously paired Quest runtime",
                  "Previously paired Quest runtime"},
        LabelCase{CandidateSource::Current, "H1", "Current Quest runtime", "Current Quest runtime"},
        LabelCase{CandidateSource::LanScan, "H1", "Quest runtime on LAN", "Quest runtime (H1)"},
        LabelCase{CandidateSource::LanScan, std::nullopt, "Quest runtime on LAN", "Quest runtime on LAN"}));

struct StatusCase {
  bool reachable;
  std::size_t headsets;
  std::optional<std::string> master;
  std::string expected;
};

class CandidateStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CandidateStatusTest, FirstMatchingSentence) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(runtime_candidate_status_message(c.reachable, c.headsets, c.master), c.expected);
  if (c.reachable) {
    EXPECT_EQ(device_candidate_status_message(c.headsets, c.master), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CandidateStatusTest,
    ::testing::Values(
        StatusCase{false, 2, "H1", "Configured runtime did not answer on loopback/private address."},
        StatusCase{true, 0, "H1", "Runtime answered, but no headsets were reported."},
        StatusCase{true, 2, std::nullopt, "Runtime answered, but no master headset is selected."},
        StatusCase{true, 1, "H1", "Runtime ready with 1 headset(s)."},
        StatusCase{true, 12, "H1", "Runtime ready with 12 headset(s)."}));

TEST(RuntimeCandidateJson, MembersInOrderWithNullMaster) {
  RuntimeCandidate candidate;
  candidate.runtime_url = "http://127.0.0.1:1";
  candidate.label = "Quest runtime on LAN";
  candidate.source = CandidateSource::LanScan;
  candidate.reachable = true;
  candidate.status = "s\"";
  candidate.headsets = {RuntimeHeadset{"Q1", std::nullopt, "ok", false}};
  EXPECT_EQ(runtime_candidates_json({candidate}),
            R"([{"runtimeUrl":"http://127.0.0.1:1","label":"Quest runtime on LAN","source":"lanScan",)"
            R"("reachable":true,"status":"s\"","masterHeadset":null,"headsetCount":1,)"
            R"("headsets":[{"id":"Q1","label":null,"status":"ok","isMaster":false}]}])");
  EXPECT_EQ(runtime_candidates_json({}), "[]");
}

struct ProbeCase {
  std::string name;
  std::optional<ScriptedAnswer> headsets;
  std::optional<ScriptedAnswer> status;
  bool reachable;
  std::optional<std::string> master;
  std::size_t count;
  std::string sentence;
};

class DiscoveryProbeTest : public test::PairingFixture, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(DiscoveryProbeTest, ReachableRuleMasterAndSentence) {
  FakeRuntime runtime;
  if (GetParam().headsets) runtime.answer("GET", "/api/headsets", *GetParam().headsets);
  if (GetParam().status) runtime.answer("GET", "/api/status", *GetParam().status);
  configured_runtime_url = runtime.base_url();
  auto pairing = make_pairing();
  auto found = run(discover_runtimes(*pairing, kLoopback));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const RuntimeCandidate& candidate = found->front();
  EXPECT_EQ(candidate.reachable, GetParam().reachable);
  EXPECT_EQ(candidate.master_headset, GetParam().master);
  EXPECT_EQ(candidate.headsets.size(), GetParam().count);
  EXPECT_EQ(candidate.status, GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DiscoveryProbeTest,
    ::testing::Values(
        ProbeCase{"StatusOnly", std::nullopt, ScriptedAnswer::json(200, R"({"ok":true})"), true, std::nullopt,
                  0, "Runtime answered, but no headsets were reported."},
        ProbeCase{"TwoWithoutMaster", ScriptedAnswer::json(200, R"([{"id":"A"},{"id":"B"}])"), std::nullopt,
                  true, std::nullopt, 2, "Runtime answered, but no master headset is selected."},
        ProbeCase{"OneMarkedMaster", ScriptedAnswer::json(200, R"([{"id":"H","isMaster":true}])"),
                  std::nullopt, true, "H", 1, "Runtime ready with 1 headset(s)."},
        ProbeCase{"MasterFromStatus", ScriptedAnswer::json(200, R"({"headsets":[{"id":"A"},{"id":"B"}]})"),
                  ScriptedAnswer::json(200, R"({"runtime":{"masterHeadsetId":"B"}})"), true, "B", 2,
                  "Runtime ready with 2 headset(s)."},
        ProbeCase{"EmptyListAndNoStatus", ScriptedAnswer::json(200, "[]"), std::nullopt, false, std::nullopt,
                  0, "Configured runtime did not answer on loopback/private address."},
        ProbeCase{"ErrorsAndNonJson", ScriptedAnswer::text(500, "x"), ScriptedAnswer::text(200, "not json"),
                  false, std::nullopt, 0, "Configured runtime did not answer on loopback/private address."}),
    [](const auto& info) { return info.param.name; });

class DiscoveryTest : public test::PairingFixture {
 protected:
  net::Response get(net::PeerAddress peer) {
    net::Router router = build_runtime_router(pairing);
    auto req =
        std::make_shared<net::Request>(net::test::make_request(net::Method::Get, "/admin/runtime/discovery"));
    req->peer = peer;
    return run(
        [](net::Router router, std::shared_ptr<net::Request> req) -> boost::asio::awaitable<net::Response> {
          co_return co_await router.handle(*req);
        }(std::move(router), req));
  }

  std::shared_ptr<RuntimePairing> pairing;
};

TEST_F(DiscoveryTest, NothingKnownAnswersAnEmptyArray) {
  pairing = make_pairing();
  const net::Response answer = get(kLoopback);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "[]");
}

TEST_F(DiscoveryTest, KnownAddressesAreNormalisedDeduplicatedAndProbedInOrder) {
  FakeRuntime configured;
  FakeRuntime stored;
  configured.answer("GET", "/api/headsets", ScriptedAnswer::json(200, R"([{"id":"Q1","isMaster":true}])"));
  // Configured with a trailing slash and space; the state holds the same text, so it is a repeat.
  configured_runtime_url = " " + configured.base_url() + "// ";
  RuntimePairingState state;
  state.runtime_url = configured_runtime_url;
  store->put(PairingCredential{stored.base_url() + "/", "studio", "c", "t"});
  pairing = make_pairing(state);

  const net::Response answer = get(kLoopback);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            "[{\"runtimeUrl\":\"" + configured.base_url() +
                R"(","label":"Configured Quest runtime","source":"configured","reachable":true,)"
                R"("status":"Runtime ready with 1 headset(s).","masterHeadset":"Q1","headsetCount":1,)"
                R"("headsets":[{"id":"Q1","label":null,"status":null,"isMaster":true}]},)"
                "{\"runtimeUrl\":\"" +
                stored.base_url() +
                R"(","label":"Previously paired Quest runtime","source":"stored","reachable":false,)"
                R"("status":"Configured runtime did not answer on loopback/private address.",)"
                R"("masterHeadset":null,"headsetCount":0,"headsets":[]}])");
  EXPECT_EQ(configured.requests().size(), 2u);  // probed once
}

TEST_F(DiscoveryTest, ConfiguredUrlOfSpacesAndSlashesIsSkipped) {
  configured_runtime_url = "  // ";
  pairing = make_pairing();
  EXPECT_EQ(get(kLoopback).body, "[]");
}

TEST_F(DiscoveryTest, LanPeerIsRefusedBeforeAnyProbe) {
  FakeRuntime configured;
  configured_runtime_url = configured.base_url();
  pairing = make_pairing();
  const net::Response answer = get(kLan);
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, R"({"error":"loopback access required"})");
  EXPECT_EQ(configured.connections(), 0u);
}

TEST_F(DiscoveryTest, RuntimeThatNeverAnswersEndsAtTheProbeDeadline) {
  FakeRuntime hanging;
  FakeRuntime answering;
  hanging.answer("GET", "/api/headsets", ScriptedAnswer::silence());
  hanging.answer("GET", "/api/status", ScriptedAnswer::text(404, ""));
  answering.answer("GET", "/api/status", ScriptedAnswer::json(200, "{}"));
  configured_runtime_url = hanging.base_url();
  RuntimePairingState state;
  state.runtime_url = answering.base_url();
  discovery_probe = 1500ms;  // generous for a loaded machine, far below the client's own 30 s
  pairing = make_pairing(state);

  auto found = run(discover_runtimes(*pairing, kLoopback));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_FALSE((*found)[0].reachable);
  EXPECT_EQ((*found)[1].source, CandidateSource::Current);
  EXPECT_TRUE((*found)[1].reachable);
}

}  // namespace
}  // namespace qm::runtime_pairing
