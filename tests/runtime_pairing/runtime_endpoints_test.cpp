#include "runtime_pairing/runtime_endpoints.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "net/run_handler.hpp"
#include "runtime_pairing/pairing_fixture.hpp"
#include "runtime_pairing/runtime_address.hpp"
#include "support/fake_runtime.hpp"

namespace qm::runtime_pairing {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;

const net::PeerAddress kLoopback = net::PeerAddress::v4({127, 0, 0, 1}, 40000);
const net::PeerAddress kLan = net::PeerAddress::v4({192, 168, 1, 20}, 40000);

class RuntimeEndpointsTest : public test::PairingFixture {
 protected:
  RuntimeEndpointsTest() {
    runtime.answer(
        "POST", "/api/pair/request",
        ScriptedAnswer::json(200, R"({"controllerId":"c1","trustToken":"t1","expiresAt":null,"extra":1})"));
    runtime.answer("GET", "/api/headsets",
                   ScriptedAnswer::json(200, R"([{"id":"Q1","label":"Desk","isMaster":true}])"));
  }

  net::Response call(net::Method method, std::string body = "", net::PeerAddress peer = kLoopback) {
    net::Request req = net::test::make_request(method, "/admin/runtime");
    req.peer = peer;
    if (method == net::Method::Put) {
      req.headers.set("content-type", "application/json");
      req.body = std::move(body);
    }
    return start_call(std::move(req)).get();
  }
  std::future<net::Response> start_call(net::Request req) {
    auto shared = std::make_shared<net::Request>(std::move(req));
    return start(
        [](net::Router& router, std::shared_ptr<net::Request> req) -> boost::asio::awaitable<net::Response> {
          co_return co_await router.handle(*req);
        }(router, shared));
  }
  std::string pair_body(std::string label = "studio") const {
    return R"({"runtimeUrl":")" + runtime.base_url() + R"(/","label":")" + label + R"("})";
  }
  static std::string error_of(const net::Response& response) {
    return json::parse(response.body)->find("error")->as_string();
  }
  RuntimePairingState current() { return run(pairing->snapshot()); }

  FakeRuntime runtime;
  std::shared_ptr<RuntimePairing> pairing = make_pairing();
  net::Router router = build_runtime_router(pairing);
};

TEST_F(RuntimeEndpointsTest, PairingSavesTheCredentialAndAnswersTheNewView) {
  scene = json::Value(json::Object{});
  const net::Response answer = call(net::Method::Put, pair_body("  studio  "));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"({"paired":true,"runtimeUrl":")" + runtime.base_url() +
                R"(","masterHeadset":"Q1","headsets":[{"id":"Q1","label":"Desk","status":null,)"
                R"("isMaster":true}],"blockedReason":null,"hasTrustToken":true,"tokenExpiresAt":null,)"
                R"("sessionOnly":false,"credentialStatus":"pairedThisSession"})");
  EXPECT_EQ(store->stored(), (PairingCredential{runtime.base_url(), "studio", "c1", "t1"}));
  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/pair/request");
  EXPECT_EQ(requests[0].body, R"({"label":"studio"})");
  EXPECT_FALSE(requests[0].header("x-halvex-trust-token"));
  EXPECT_FALSE(requests[1].header("x-halvex-trust-token")) << "the probe after pairing is unauthenticated";
  ASSERT_EQ(preloader->calls().size(), 1u);
  EXPECT_EQ(preloader->calls()[0].pairing.trust_token, "t1");
  EXPECT_TRUE(preloader->calls()[0].scene);
  EXPECT_TRUE(diagnostics.snapshot().empty()) << "nothing attempted, nothing logged";

  EXPECT_EQ(call(net::Method::Get).body, answer.body);
}

struct PairingErrorCase {
  std::string name;
  std::string body;  // "{base}" stands for the fake runtime's URL
  std::optional<ScriptedAnswer> pair_answer;
  std::string error;  // a text ending in "…" is a prefix
};

void PrintTo(const PairingErrorCase& c, std::ostream* os) { *os << c.name; }

class PairingErrorTest : public RuntimeEndpointsTest,
                         public ::testing::WithParamInterface<PairingErrorCase> {};

TEST_P(PairingErrorTest, FailureChangesNothingAndAnswers502) {
  const PairingErrorCase& c = GetParam();
  if (c.pair_answer) runtime.answer("POST", "/api/pair/request", *c.pair_answer);
  std::string body = c.body;
  if (const auto at = body.find("{base}"); at != std::string::npos) body.replace(at, 6, runtime.base_url());
  const RuntimePairingState before = current();

  const net::Response answer = call(net::Method::Put, body);
  EXPECT_EQ(answer.status, 502u);
  std::string expected = c.error;
  if (expected.ends_with("…")) {
    expected.resize(expected.size() - std::string("…").size());
    EXPECT_TRUE(error_of(answer).starts_with(expected)) << error_of(answer);
  } else {
    EXPECT_EQ(error_of(answer), expected);
  }
  EXPECT_EQ(current(), before);
  EXPECT_EQ(store->saves(), 0);
  EXPECT_TRUE(preloader->calls().empty());
  for (const auto& request : runtime.requests()) EXPECT_EQ(request.path, "/api/pair/request") << "no probe";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PairingErrorTest,
    ::testing::Values(
        PairingErrorCase{
            "EmptyUrlAndLabel", R"({"runtimeUrl":"","label":""})", {}, std::string(kInvalidRuntimeUrl)},
        PairingErrorCase{"PublicHttpAddress",
                         R"({"runtimeUrl":"http://8.8.8.8/","label":"x"})",
                         {},
                         std::string(kInvalidRuntimeUrl)},
        PairingErrorCase{"BlankLabel",
                         R"({"runtimeUrl":"{base}","label":"   "})",
                         {},
                         std::string(kPairingFieldsRequired)},
        PairingErrorCase{"NotFound", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::text(404, "no pairing here"),
                         "Quest pairing request returned 404: no pairing here"},
        PairingErrorCase{"OversizedErrorBody", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::text(400, std::string(64 * 1024, 'n')),
                         "Quest pairing request returned 400: " + std::string(4096, 'n')},
        PairingErrorCase{"MissingToken", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::json(200, R"({"controllerId":"c1"})"),
                         "Quest pairing request failed: …"},
        PairingErrorCase{"NotJson", R"({"runtimeUrl":"{base}","label":"x"})", ScriptedAnswer::json(200, "ok"),
                         "Quest pairing request failed: …"},
        PairingErrorCase{"OversizedSuccessBody", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::json(200, std::string(2 * 1024 * 1024, ' ')),
                         "Quest pairing request failed: …"},
        PairingErrorCase{"BlankController", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::json(200, R"({"controllerId":" ","trustToken":"t"})"),
                         std::string(kPairingIncompleteResponse)},
        PairingErrorCase{"TokenWithNewline", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::json(200, R"({"controllerId":"c","trustToken":"t\nX: y"})"),
                         "Quest pairing request failed: …"},
        PairingErrorCase{"ControllerWithNonAscii", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::json(200, R"({"controllerId":"c\u00e9","trustToken":"t"})"),
                         "Quest pairing request failed: …"},
        PairingErrorCase{"RuntimeNeverAnswers", R"({"runtimeUrl":"{base}","label":"x"})",
                         ScriptedAnswer::silence(), "Quest pairing request failed: …"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuntimeEndpointsTest, TokenWithTabAndPrintableBytesPairs) {
  runtime.answer(
      "POST", "/api/pair/request",
      ScriptedAnswer::json(
          200, R"({"controllerId":" c\t1 ","trustToken":"~t 1!","expiresAt":"2999-01-01T00:00:00Z"})"));
  const net::Response answer = call(net::Method::Put, pair_body());
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(store->stored()->controller_id, " c\t1 ") << "kept exactly as issued";
  EXPECT_EQ(current().expires_at, "2999-01-01T00:00:00Z");
}

TEST_F(RuntimeEndpointsTest, FailedSaveAnswersPersistenceFailedAndKeepsTheOlderEntry) {
  const PairingCredential older{"http://10.0.0.9", "old", "c0", "t0"};
  store->put(older);
  store->fail_saves("failed to write credential file: No space left on device (os error 28)");
  const net::Response answer = call(net::Method::Put, pair_body());
  EXPECT_EQ(answer.status, 200u);
  const auto view = *json::parse(answer.body);
  EXPECT_EQ(view.find("credentialStatus")->as_string(), "persistenceFailed");
  EXPECT_EQ(view.find("blockedReason")->as_string(),
            std::string(kCredentialWarning) +
                "failed to write credential file: No space left on device (os error 28)");
  EXPECT_FALSE(view.find("paired")->as_bool());
  EXPECT_FALSE(view.find("hasTrustToken")->as_bool());
  EXPECT_TRUE(view.find("sessionOnly")->as_bool());
  EXPECT_EQ(view.find("masterHeadset")->as_string(), "Q1");
  EXPECT_EQ(store->stored(), older);
  const RuntimePairingState state = current();
  EXPECT_FALSE(state.controller_id);
  EXPECT_FALSE(state.trust_token);
  EXPECT_EQ(state.label, "studio");
}

TEST_F(RuntimeEndpointsTest, UnreachableProbeStillPairsWithoutMaster) {
  runtime.answer("GET", "/api/headsets", ScriptedAnswer::text(500, "down"));
  const auto view = *json::parse(call(net::Method::Put, pair_body()).body);
  EXPECT_TRUE(view.find("headsets")->as_array().empty());
  EXPECT_TRUE(view.find("masterHeadset")->is_null());
  EXPECT_FALSE(view.find("paired")->as_bool());
  EXPECT_EQ(view.find("blockedReason")->as_string(), kNoMasterHeadsetReason);
}

TEST_F(RuntimeEndpointsTest, AttemptedPreloadWritesOneDiagnosticsEntry) {
  preloader->outcome_ = dispatch::RuntimePreloadOutcome{{{"lamp", "runtime answered 500"}}, 2, 1};
  ASSERT_EQ(call(net::Method::Put, pair_body()).status, 200u);
  const auto entries = diagnostics.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, diagnostics::DiagnosticLevel::warn);
  EXPECT_EQ(entries[0].message, "Runtime scene preload completed");
  EXPECT_EQ(json::write_compact(*entries[0].detail),
            R"({"attempted":2,"failures":[["lamp","runtime answered 500"]],"preloaded":1})");
}

// Readers see the old state for the whole of a pairing, its preload included.
TEST_F(RuntimeEndpointsTest, GetDuringThePreloadShowsTheOldState) {
  preloader->hold();
  net::Request put = net::test::make_request(net::Method::Put, "/admin/runtime");
  put.peer = kLoopback;
  put.headers.set("content-type", "application/json");
  put.body = pair_body();
  auto pairing_answer = start_call(std::move(put));
  ASSERT_TRUE(preloader->wait_until_entered(1));
  EXPECT_EQ(store->stored()->trust_token, "t1") << "saved before the preload";

  const auto during = *json::parse(call(net::Method::Get).body);
  EXPECT_EQ(during.find("credentialStatus")->as_string(), "notConfigured");
  EXPECT_TRUE(during.find("runtimeUrl")->is_null());

  preloader->release();
  EXPECT_EQ(pairing_answer.get().status, 200u);
  EXPECT_EQ(json::parse(call(net::Method::Get).body)->find("credentialStatus")->as_string(),
            "pairedThisSession");
}

// A pairing and an unpairing that overlap leave a state and a stored credential that agree.
TEST_F(RuntimeEndpointsTest, UnpairingDuringAPairingsPreloadWaitsForItsSwap) {
  preloader->hold();
  net::Request put = net::test::make_request(net::Method::Put, "/admin/runtime");
  put.peer = kLoopback;
  put.headers.set("content-type", "application/json");
  put.body = pair_body();
  auto pairing_answer = start_call(std::move(put));
  ASSERT_TRUE(preloader->wait_until_entered(1));

  net::Request del = net::test::make_request(net::Method::Delete, "/admin/runtime");
  del.peer = kLoopback;
  auto unpairing_answer = start_call(std::move(del));
  EXPECT_EQ(unpairing_answer.wait_for(50ms), std::future_status::timeout) << "waits for the pairing's swap";
  preloader->release();
  EXPECT_EQ(pairing_answer.get().status, 200u);
  EXPECT_EQ(unpairing_answer.get().status, 200u);
  EXPECT_EQ(current(), RuntimePairingState::cleared());
  EXPECT_FALSE(store->stored());
}

TEST_F(RuntimeEndpointsTest, UnpairingClearsStateAndCredential) {
  ASSERT_EQ(call(net::Method::Put, pair_body()).status, 200u);
  const net::Response answer = call(net::Method::Delete);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(
      answer.body,
      R"({"paired":false,"runtimeUrl":null,"masterHeadset":null,"headsets":[],"blockedReason":null,)"
      R"("hasTrustToken":false,"tokenExpiresAt":null,"sessionOnly":true,"credentialStatus":"cleared"})");
  EXPECT_FALSE(store->stored());
  EXPECT_EQ(call(net::Method::Delete).status, 200u) << "nothing stored is no failure";
}

TEST_F(RuntimeEndpointsTest, FailedDeleteAnswers502AndKeepsTheState) {
  ASSERT_EQ(call(net::Method::Put, pair_body()).status, 200u);
  const RuntimePairingState before = current();
  store->fail_removes("failed to delete credential file: Read-only file system (os error 30)");
  const net::Response answer = call(net::Method::Delete);
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(error_of(answer), "failed to delete credential file: Read-only file system (os error 30)");
  EXPECT_EQ(current(), before);
}

TEST_F(RuntimeEndpointsTest, LanPeerIsRefusedBeforeTheRuntimeOrTheStore) {
  for (net::Method method : {net::Method::Get, net::Method::Put, net::Method::Delete}) {
    const net::Response answer = call(method, pair_body(), kLan);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, R"({"error":"loopback access required"})");
  }
  EXPECT_TRUE(runtime.requests().empty());
  EXPECT_EQ(store->saves(), 0);
  EXPECT_EQ(store->removes(), 0);
}

TEST_F(RuntimeEndpointsTest, MalformedBodiesAreRefusedByTheReader) {
  net::Request req = net::test::make_request(net::Method::Put, "/admin/runtime");
  req.peer = kLoopback;
  req.body = pair_body();
  EXPECT_EQ(start_call(req).get().status, 415u);
  req.headers.set("content-type", "application/json");
  req.body = R"({"runtimeUrl":"http://127.0.0.1"})";
  const net::Response missing = start_call(req).get();
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `label`"), std::string::npos) << missing.body;
  EXPECT_TRUE(runtime.requests().empty());
}

}  // namespace
}  // namespace qm::runtime_pairing
