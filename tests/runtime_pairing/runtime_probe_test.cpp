#include "runtime_pairing/runtime_probe.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"

namespace qm::runtime_pairing {
namespace {

using namespace std::chrono_literals;
using test::FakeRuntime;
using test::ScriptedAnswer;

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(ParseRuntimeHeadsets, TakesTheFirstStringKeyAndSkipsWhatIsNoHeadset) {
  const auto headsets = parse_runtime_headsets(parse(
      R"({"headsets":[{"serialNumber":"A"},{"id":7,"headsetId":"B","selected":true},{"name":"N"},"x"]})"));
  ASSERT_EQ(headsets.size(), 2u);
  EXPECT_EQ(headsets[0], (RuntimeHeadset{"A", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(headsets[1], (RuntimeHeadset{"B", std::nullopt, std::nullopt, true}));

  const auto listed = parse_runtime_headsets(parse(
      R"([{"id":"","label":3,"name":"Desk","connectionStatus":"online","master":false,"isSelectedMaster":true}])"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (RuntimeHeadset{"", "Desk", "online", true}));

  EXPECT_TRUE(parse_runtime_headsets(parse(R"({"headsets":{"id":"A"}})")).empty());
  EXPECT_TRUE(parse_runtime_headsets(parse(R"("A")")).empty());
}

struct MasterCase {
  std::string status;  // empty: no status document
  std::string headsets;
  std::optional<std::string> master;
};

class SelectMasterTest : public ::testing::TestWithParam<MasterCase> {};

TEST_P(SelectMasterTest, StatusKeysFirstThenTheMarkedHeadset) {
  const MasterCase& c = GetParam();
  std::optional<json::Value> status;
  if (!c.status.empty()) status = parse(c.status);
  EXPECT_EQ(select_master_headset(parse_runtime_headsets(parse(c.headsets)), status), c.master) << c.status;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, SelectMasterTest,
    ::testing::Values(MasterCase{R"({"selectedMasterHeadset":null,"masterHeadset":"M1"})", "[]", "M1"},
                      MasterCase{R"({"runtime":"idle","session":{"masterHeadset":"S"}})",
                                 R"([{"id":"H","isMaster":true}])", "H"},
                      MasterCase{R"({"session":{"masterHeadset":"S"}})", "[]", "S"},
                      MasterCase{R"({"runtime":{"masterHeadsetId":"Q2"}})", "[]", "Q2"},
                      MasterCase{R"({"masterHeadset":""})", "[]", ""},
                      MasterCase{R"({"currentMasterHeadsetId":"C","masterHeadsetId":"M"})", "[]", "M"},
                      MasterCase{R"(["M"])", R"([{"id":"A"},{"id":"B","selected":true}])", "B"},
                      MasterCase{"", R"([{"id":"A"}])", std::nullopt}));

TEST(BuildPairedRuntimeState, WithoutMasterTheReasonAsksForOne) {
  const PairingCredential credential{"http://127.0.0.1:1", "studio", "c", "t"};
  const auto state =
      build_paired_runtime_state(credential, {}, std::nullopt, CredentialStatus::Restored, std::nullopt);
  EXPECT_FALSE(state.master_headset);
  EXPECT_EQ(state.blocked_reason, std::string(kNoMasterHeadsetReason));
  EXPECT_EQ(PairingCredential::from_state(state), credential);

  const auto with_master =
      build_paired_runtime_state(credential, {}, parse(R"({"masterHeadset":"Q"})"),
                                 CredentialStatus::PairedThisSession, "2030-01-01T00:00:00Z");
  EXPECT_EQ(with_master.master_headset, "Q");
  EXPECT_FALSE(with_master.blocked_reason);
  EXPECT_EQ(with_master.expires_at, "2030-01-01T00:00:00Z");
}

struct QuoteCase {
  std::string body;
  std::string quoted;
};

class QuoteErrorBodyTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteErrorBodyTest, KeepsAtMostFourKibibytesOfWholeCharacters) {
  EXPECT_EQ(quote_error_body(GetParam().body), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, QuoteErrorBodyTest,
    ::testing::Values(QuoteCase{"busy", "busy"}, QuoteCase{std::string(5000, 'a'), std::string(4096, 'a')},
                      // A three-byte character across the limit is left out whole.
                      QuoteCase{std::string(4095, 'a') + "\xe2\x82\xac" + "tail", std::string(4095, 'a')},
                      QuoteCase{std::string(4093, 'a') + "\xe2\x82\xac" + "tail",
                                std::string(4093, 'a') + "\xe2\x82\xac"},
                      QuoteCase{"bad \xff byte", "bad \xef\xbf\xbd byte"}));

struct GetCase {
  std::string name;
  ScriptedAnswer answer;
  // "document", "none", "request", or "status <code>"
  std::string outcome;
};

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetRuntimeJsonTest : public ::testing::TestWithParam<GetCase> {};

std::string outcome_of(const Expected<std::optional<json::Value>, RuntimeRequestError>& result) {
  if (result) return *result ? "document" : "none";
  if (const auto* status = result.error().status()) return "status " + std::to_string(status->code);
  return "request";
}

TEST_P(GetRuntimeJsonTest, AnswersAreReadAsTheRuntimeMeantThem) {
  FakeRuntime runtime;
  runtime.answer("GET", "/api/headsets", GetParam().answer);
  auto client = net::HttpClient::create();
  const auto result = test::run_coroutine(
      get_runtime_json(*client, runtime.base_url(), "/api/headsets", std::nullopt, 300ms));
  EXPECT_EQ(outcome_of(result), GetParam().outcome);
}

ScriptedAnswer with_delay(ScriptedAnswer answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GetRuntimeJsonTest,
    ::testing::Values(
        GetCase{"Json", ScriptedAnswer::json(200, " [1] "), "document"},
        GetCase{"NotFound", ScriptedAnswer::json(404, "{}"), "none"},
        GetCase{"EmptySuccess", ScriptedAnswer::json(200, ""), "request"},
        GetCase{"TrailingText", ScriptedAnswer::json(200, "{} x"), "request"},
        GetCase{"NotJson", ScriptedAnswer::text(200, "ok"), "request"},
        GetCase{"Busy", ScriptedAnswer::text(503, "busy"), "status 503"},
        GetCase{"OversizedSuccess", ScriptedAnswer::json(200, "\"" + std::string(1024 * 1024, 'a') + "\""),
                "request"},
        GetCase{"OversizedError", ScriptedAnswer::text(401, std::string(100 * 1024, 'e')), "status 401"},
        GetCase{"Hang", ScriptedAnswer::silence(), "request"},
        GetCase{"Late", with_delay(ScriptedAnswer::json(200, "[]"), 5000ms), "request"}),
    [](const auto& info) { return info.param.name; });

TEST(GetRuntimeJson, ErrorStatusKeepsItsQuotedBody) {
  FakeRuntime runtime;
  runtime.answer("GET", "/api/status", ScriptedAnswer::text(503, "busy"));
  runtime.answer("GET", "/api/headsets", ScriptedAnswer::text(401, std::string(100 * 1024, 'e')));
  auto client = net::HttpClient::create();
  auto busy =
      test::run_coroutine(get_runtime_json(*client, runtime.base_url(), "/api/status", std::nullopt, 5s));
  ASSERT_FALSE(busy);
  ASSERT_TRUE(busy.error().status());
  EXPECT_EQ(busy.error().status()->body, "busy");
  auto refused =
      test::run_coroutine(get_runtime_json(*client, runtime.base_url(), "/api/headsets", std::nullopt, 5s));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().status());
  EXPECT_EQ(refused.error().status()->body, std::string(4096, 'e'));
}

// A redirect is an answer like any other: its target never hears from us.
TEST(GetRuntimeJson, RedirectIsAStatusAndIsNotFollowed) {
  FakeRuntime elsewhere;
  FakeRuntime runtime;
  ScriptedAnswer moved = ScriptedAnswer::text(302, "moved");
  moved.headers.push_back({"Location", elsewhere.url("/api/headsets")});
  runtime.answer("GET", "/api/headsets", moved);
  auto client = net::HttpClient::create();
  auto result = test::run_coroutine(
      get_runtime_json(*client, runtime.base_url(), "/api/headsets", RuntimeCredentials{"c", "t"}, 5s));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().status());
  EXPECT_EQ(result.error().status()->code, 302u);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST(GetRuntimeJson, PairingHeadersGoOnlyWithCredentials) {
  FakeRuntime runtime;
  runtime.answer("GET", "/api/status", ScriptedAnswer::json(200, "{}"));
  auto client = net::HttpClient::create();
  ASSERT_TRUE(test::run_coroutine(get_runtime_json(*client, runtime.base_url(), "/api/status",
                                                   RuntimeCredentials{"ctrl 1", "tok\t2"}, 5s)));
  ASSERT_TRUE(
      test::run_coroutine(get_runtime_json(*client, runtime.base_url(), "/api/status", std::nullopt, 5s)));
  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-halvex-controller-id"), "ctrl 1");
  EXPECT_EQ(requests[0].header("x-halvex-trust-token"), "tok\t2");
  EXPECT_FALSE(requests[1].header("x-halvex-controller-id"));
  EXPECT_FALSE(requests[1].header("x-halvex-trust-token"));

  // A value that cannot be a header value never reaches the wire.
  auto refused = test::run_coroutine(
      get_runtime_json(*client, runtime.base_url(), "/api/status", RuntimeCredentials{"c\r\nX: y", "t"}, 5s));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().status());
  EXPECT_EQ(runtime.requests().size(), 2u);
}

TEST(ProbeRuntime, ReadsBothPathsInTurnAndSwallowsFailures) {
  FakeRuntime runtime;
  runtime.answer("GET", "/api/status", ScriptedAnswer::json(200, R"({"runtime":{"masterHeadsetId":"Q2"}})"));
  auto client = net::HttpClient::create();
  const RuntimeProbe probe = test::run_coroutine(probe_runtime(*client, runtime.base_url(), 5s));
  EXPECT_TRUE(probe.headsets.empty());
  ASSERT_TRUE(probe.status);
  EXPECT_EQ(select_master_headset(probe.headsets, probe.status), "Q2");
  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/headsets");
  EXPECT_EQ(requests[1].path, "/api/status");
  EXPECT_FALSE(requests[0].header("x-halvex-trust-token"));

  runtime.answer("GET", "/api/headsets", ScriptedAnswer::text(500, "down"));
  runtime.answer("GET", "/api/status", ScriptedAnswer::json(200, "not json"));
  const RuntimeProbe failed = test::run_coroutine(probe_runtime(*client, runtime.base_url(), 5s));
  EXPECT_TRUE(failed.headsets.empty());
  EXPECT_FALSE(failed.status);
}

}  // namespace
}  // namespace qm::runtime_pairing
