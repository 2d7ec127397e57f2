#include "runtime_pairing/reconnect_loop.hpp"

#include <gtest/gtest.h>

#include "runtime_pairing/pairing_fixture.hpp"
#include "runtime_pairing/restore.hpp"
#include "runtime_pairing/runtime_endpoints.hpp"
#include "support/fake_runtime.hpp"

namespace qm::runtime_pairing {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;

class ReconnectLoopTest : public test::PairingFixture {
 protected:
  RuntimePairingState waiting_state() const {
    RuntimePairingState state;
    state.runtime_url = runtime.base_url();
    state.label = "studio";
    state.controller_id = "ctrl";
    state.trust_token = "token";
    state.blocked_reason = std::string(kRuntimeUnavailableReason);
    state.credential_status = CredentialStatus::ReconnectRequired;
    return state;
  }

  FakeRuntime runtime;
};

TEST_F(ReconnectLoopTest, RuntimeThatComesBackIsRestoredExactlyOnce) {
  runtime.answer_once("GET", "/api/headsets", ScriptedAnswer::text(503, "starting"));
  runtime.answer_once("GET", "/api/headsets", ScriptedAnswer::text(503, "starting"));
  runtime.answer("GET", "/api/headsets", ScriptedAnswer::json(200, R"([{"id":"Q1","isMaster":true}])"));
  scene = json::Value("the scene");
  auto pairing = make_pairing(waiting_state());

  run(run_pairing_reconnect_task(pairing));

  const RuntimePairingState state = run(pairing->snapshot());
  EXPECT_EQ(state.credential_status, CredentialStatus::Restored);
  EXPECT_EQ(state.master_headset, "Q1");
  EXPECT_EQ(state.trust_token, "token");
  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 4u) << "two refused attempts of one request, then headsets and status";
  for (const auto& request : requests) EXPECT_EQ(request.header("x-halvex-trust-token"), "token");
  const auto preloads = preloader->calls();
  ASSERT_EQ(preloads.size(), 1u);
  EXPECT_EQ(preloads[0].scene, json::Value("the scene"));
  EXPECT_EQ(preloads[0].pairing, state);

  // Ended for good: another run finds nothing to do and asks nothing.
  run(run_pairing_reconnect_task(pairing));
  EXPECT_EQ(runtime.requests().size(), 4u);
}

TEST_F(ReconnectLoopTest, RejectedCredentialEndsTheLoopWithoutPreload) {
  runtime.answer("GET", "/api/headsets", ScriptedAnswer::text(403, "revoked"));
  auto pairing = make_pairing(waiting_state());
  run(run_pairing_reconnect_task(pairing));
  EXPECT_EQ(run(pairing->snapshot()).credential_status, CredentialStatus::RevokedOrInvalid);
  EXPECT_TRUE(preloader->calls().empty());
}

struct IdleCase {
  std::string name;
  CredentialStatus status;
  bool drop_token;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class ReconnectLoopIdleTest : public ReconnectLoopTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(ReconnectLoopIdleTest, NothingToRetryEndsAtOnceWithoutARequest) {
  RuntimePairingState state = waiting_state();
  state.credential_status = GetParam().status;
  if (GetParam().drop_token) state.trust_token.reset();
  auto pairing = make_pairing(state);
  run(run_pairing_reconnect_task(pairing));
  EXPECT_EQ(run(pairing->snapshot()), state);
  EXPECT_EQ(runtime.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, ReconnectLoopIdleTest,
                         ::testing::Values(IdleCase{"Restored", CredentialStatus::Restored, false},
                                           IdleCase{"NotConfigured", CredentialStatus::NotConfigured, false},
                                           IdleCase{"Revoked", CredentialStatus::RevokedOrInvalid, false},
                                           IdleCase{"ReconnectWithoutToken",
                                                    CredentialStatus::ReconnectRequired, true}),
                         [](const auto& info) { return info.param.name; });

// An unpairing or a new pairing made while an attempt waits for the runtime is never overwritten
// by that attempt's late result.
struct HeldProbeCase {
  std::string name;
  net::Method method;
  CredentialStatus after;
};

void PrintTo(const HeldProbeCase& c, std::ostream* os) { *os << c.name; }

class ReconnectLoopHeldProbeTest : public ReconnectLoopTest,
                                   public ::testing::WithParamInterface<HeldProbeCase> {};

TEST_P(ReconnectLoopHeldProbeTest, AdminChangeDuringAHeldProbeWins) {
  FakeRuntime other_runtime;
  other_runtime.answer("POST", "/api/pair/request",
                       ScriptedAnswer::json(200, R"({"controllerId":"c2","trustToken":"t2"})"));
  ScriptedAnswer late = ScriptedAnswer::json(200, R"([{"id":"Q1","isMaster":true}])");
  late.delay = 1500ms;  // well past the admin change, well inside the deadline
  runtime.answer("GET", "/api/headsets", late);
  store->put(PairingCredential{runtime.base_url(), "studio", "ctrl", "token"});
  auto pairing = make_pairing(waiting_state());

  auto loop = start(run_pairing_reconnect_task(pairing));
  ASSERT_TRUE(runtime.wait_for_requests(1, 30s)) << "the attempt is under way";
  const net::PeerAddress loopback = net::PeerAddress::v4({127, 0, 0, 1}, 1);
  if (GetParam().method == net::Method::Delete) {
    ASSERT_TRUE(run(unpair_runtime(*pairing, loopback)));
  } else {
    ASSERT_TRUE(
        run(pair_runtime(*pairing, loopback, RuntimePairingRequest{other_runtime.base_url(), "new"})));
  }
  loop.get();

  const RuntimePairingState state = run(pairing->snapshot());
  EXPECT_EQ(state.credential_status, GetParam().after);
  EXPECT_EQ(PairingCredential::from_state(state), store->stored()) << "state and stored credential agree";
  EXPECT_EQ(preloader->calls().size(), GetParam().method == net::Method::Put ? 1u : 0u)
      << "only the pairing preloads; the dropped attempt does not";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReconnectLoopHeldProbeTest,
    ::testing::Values(HeldProbeCase{"Unpairing", net::Method::Delete, CredentialStatus::Cleared},
                      HeldProbeCase{"Pairing", net::Method::Put, CredentialStatus::PairedThisSession}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::runtime_pairing
