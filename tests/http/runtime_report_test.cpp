// POST /v1/runtime/ack and /v1/runtime/state: authentication against the pairing, and every answer.

#include "http/runtime_report.hpp"

#include "http/dispatch_routes_fixture.hpp"

namespace qm::http::test {
namespace {

const net::Header kController{"X-Halvex-Controller-Id", "c-1"};
const net::Header kToken{"X-Halvex-Trust-Token", "tok-1"};

runtime_pairing::RuntimePairingState paired(bool with_token = true) {
  runtime_pairing::RuntimePairingState state;
  state.runtime_url = "http://127.0.0.1:9";
  state.controller_id = "c-1";
  if (with_token) state.trust_token = "tok-1";
  return state;
}

std::string ack_body(const std::string& id, const std::string& extra = "",
                     const std::string& controller = "c-1") {
  return R"({"kind":"HalvexMRQuillmereRuntimeAck","version":1,"dispatchId":")" + id +
         R"(","controllerId":")" + controller + R"(","accepted":true)" + extra + "}";
}

struct AuthCase {
  std::string name;
  bool paired;
  bool with_token;
  std::vector<net::Header> headers;
  std::string body_controller;
  unsigned status;
};

class ReportAuthentication : public DispatchRoutes, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(ReportAuthentication, RefusesWithoutNamingAReason) {
  const AuthCase& c = GetParam();
  if (c.paired) pair_directly(paired(c.with_token));
  record("d");
  const Answer answer = post("/v1/runtime/ack", ack_body("d", "", c.body_controller), c.headers);
  EXPECT_EQ(answer.status, c.status) << answer.body;
  if (c.status == 403) {
    EXPECT_EQ(answer.body, R"({"error":"loopback access required"})");
    EXPECT_EQ(state_.dispatcher->tracker->tracker.find("d")->state, dispatch::DispatchState::Pending);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportAuthentication,
    ::testing::Values(
        AuthCase{"Matching", true, true, {kController, kToken}, "c-1", 200},
        AuthCase{"NotPaired", false, true, {kController, kToken}, "c-1", 403},
        AuthCase{"PairedWithoutToken", true, false, {kController, kToken}, "c-1", 403},
        AuthCase{"BodyNamesOtherController", true, true, {kController, kToken}, "c-2", 403},
        AuthCase{
            "HeaderControllerDiffers", true, true, {{"x-halvex-controller-id", "c-2"}, kToken}, "c-1", 403},
        AuthCase{
            "TokenDiffersInCase", true, true, {kController, {"X-Halvex-Trust-Token", "TOK-1"}}, "c-1", 403},
        AuthCase{"TokenLonger", true, true, {kController, {"X-Halvex-Trust-Token", "tok-12"}}, "c-1", 403},
        AuthCase{"TokenMissing", true, true, {kController}, "c-1", 403},
        AuthCase{"HeaderByteOutsideVisibleAscii",
                 true,
                 true,
                 {{"X-Halvex-Controller-Id", "c-1\x80"}, kToken},
                 "c-1",
                 403},
        AuthCase{"HeaderNamesInAnyCase",
                 true,
                 true,
                 {{"x-halvex-controller-id", "c-1"}, {"X-HALVEX-TRUST-TOKEN", "tok-1"}},
                 "c-1",
                 200}),
    [](const auto& info) { return info.param.name; });

struct AnswerCase {
  std::string name;
  std::string target;
  std::string body;  // "{id}" stands for a freshly recorded dispatch
  bool acked_first;
  unsigned status;
  std::string answer;
};

class ReportAnswers : public DispatchRoutes, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ReportAnswers, CarryTheirExactText) {
  const AnswerCase& c = GetParam();
  pair_directly(paired());
  record("d", 7, 1);
  if (c.acked_first) {
    ASSERT_EQ(post("/v1/runtime/ack", ack_body("d"), {kController, kToken}).status, 200u);
  }
  std::string body = c.body;
  if (const auto at = body.find("{id}"); at != std::string::npos) body.replace(at, 4, "d");
  const Answer answer = post(c.target, body, {kController, kToken});
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.answer);
}

const std::string kStateHead = R"({"kind":"HalvexMRQuillmereRuntimeState","version":1,"controllerId":"c-1")";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportAnswers,
    ::testing::Values(
        AnswerCase{"AckAccepted", "/v1/runtime/ack", ack_body("{id}"), false, 200, R"({"ok":true})"},
        AnswerCase{
            "AckWithStateKind", "/v1/runtime/ack",
            R"({"kind":"HalvexMRQuillmereRuntimeState","version":1,"dispatchId":"d","controllerId":"c-1","accepted":true})",
            false, 400, R"({"error":"unsupported Tessaly ACK/state contract kind or version"})"},
        AnswerCase{"StateWithoutDispatchId", "/v1/runtime/state",
                   kStateHead + R"(,"dispatchId":null,"observedState":1})", false, 400,
                   R"({"error":"observed state must include a dispatchId for correlation"})"},
        AnswerCase{"AckUnknown", "/v1/runtime/ack", ack_body("never"), false, 404,
                   R"({"error":"dispatchId is unknown or no longer retained"})"},
        AnswerCase{"AckSequenceDiffers", "/v1/runtime/ack",
                   ack_body("{id}", R"(,"graphRevision":7,"sequence":2)"), false, 400,
                   R"({"error":"graph revision or sequence does not match the original dispatch"})"},
        AnswerCase{"SecondAck", "/v1/runtime/ack", ack_body("{id}"), true, 409,
                   R"({"error":"duplicate Tessaly ACK/state report rejected as replay"})"},
        AnswerCase{"StateWithNullObservedState", "/v1/runtime/state",
                   kStateHead + R"(,"dispatchId":"{id}","observedState":null})", false, 200,
                   R"({"ok":true})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DispatchRoutes, MalformedReportGetsTheReadersAnswerBeforeAuthentication) {
  const Answer missing =
      post("/v1/runtime/ack", R"({"kind":"k","version":1,"dispatchId":"d","controllerId":"c"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `accepted`"), std::string::npos) << missing.body;
  const Answer not_json = post("/v1/runtime/state", "{");
  EXPECT_EQ(not_json.status, 400u);
}

}  // namespace
}  // namespace qm::http::test
