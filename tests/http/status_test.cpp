// The public health and status answers: the origin and authoring URL a caller is given for each
// Host, forwarded scheme and bind address; the identity a query names; and both answers through
// the real authoring router, where /status must switch no workspace.

#include "http/status.hpp"

#include <gtest/gtest.h>

#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/run_coroutine.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

const AuthoringAddress kAnyV4{"0.0.0.0", 8790};

void activate(app_state::AppState state, std::string project_id,
              std::optional<std::string> name = std::nullopt) {
  const workspace::ProjectIdentity identity{std::move(project_id), std::move(name)};
  ASSERT_TRUE(qm::test::run_coroutine(workspace::switch_workspace(state.workspace_slots(), identity)));
}

net::Response call(const net::Handler& handler, std::vector<net::Header> headers, std::string query = {}) {
  net::Request req;
  req.target = query.empty() ? "/status" : "/status?" + query;
  req.path = "/status";
  req.query = std::move(query);
  for (net::Header& header : headers) req.headers.add(std::move(header.name), std::move(header.value));
  return qm::test::run_coroutine(handler(req));
}

json::Value body_of(const net::Response& response) {
  auto parsed = json::parse(response.body);
  EXPECT_TRUE(parsed) << response.body;
  return parsed ? *parsed : json::Value();
}

std::string pairing_json(const app_state::AppState& state) {
  return json::write_compact(qm::test::run_coroutine(state.pairing->status()).to_value());
}

TEST(Health, AnswersItsThreeKeysInOrder) {
  net::Request req;
  const net::Response answer = qm::test::run_coroutine(health_handler()(req));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true,"runtime":"cpp","service":"quillmere"})");
  EXPECT_EQ(*answer.headers.find("content-type"), "application/json");
}

TEST(PercentEncodeComponent, KeepsTheUnreservedAndWritesEveryOtherByteInUpperCaseHex) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_component("Main Hall"), "Main%20Hall");
  EXPECT_EQ(percent_encode_component("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_component("a+b&c=d/e?f#g%"), "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25");
  EXPECT_EQ(percent_encode_component(std::string("\0\x7F", 2)), "%00%7F");
}

struct OriginCase {
  const char* name;
  std::vector<net::Header> headers;
  AuthoringAddress address;
  std::string demo_room_url;
};

class StatusOrigin : public ::testing::TestWithParam<OriginCase> {};

// The active workspace "demo" without a name, no query: only the origin varies.
TEST_P(StatusOrigin, GivesTheOriginAndAuthoringUrl) {
  test::TestState fixture;
  activate(fixture.state().clone(), "demo");
  const net::Response answer =
      call(status_handler(fixture.state().clone(), GetParam().address), GetParam().headers);
  ASSERT_EQ(answer.status, 200u);
  const json::Value body = body_of(answer);
  EXPECT_EQ(body.find("address")->find("demoRoomUrl")->as_string(), GetParam().demo_room_url);
  EXPECT_EQ(body.find("authoringUrl")->as_string(), GetParam().demo_room_url + "/authoring/?projectId=demo");
  EXPECT_EQ(body.find("address")->find("host")->as_string(), GetParam().address.bind_ip);
  EXPECT_EQ(body.find("address")->find("port")->as_uint(), GetParam().address.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusOrigin,
    ::testing::Values(
        OriginCase{"LanHostWithPort", {{"host", "192.168.1.20:8790"}}, kAnyV4, "http://192.168.1.20:8790"},
        OriginCase{"ForwardedHttps",
                   {{"host", "192.168.1.20:8790"}, {"x-forwarded-proto", "https"}},
                   kAnyV4,
                   "https://192.168.1.20:8790"},
        OriginCase{"ForwardedProtoIsCaseSensitive",
                   {{"host", "192.168.1.20:8790"}, {"x-forwarded-proto", "HTTPS"}},
                   kAnyV4,
                   "http://192.168.1.20:8790"},
        OriginCase{"OnlyTheFirstForwardedProtoCounts",
                   {{"host", "lan"}, {"x-forwarded-proto", "http"}, {"x-forwarded-proto", "https"}},
                   kAnyV4,
                   "http://lan"},
        OriginCase{"OnlyTheFirstHostCounts", {{"host", "first"}, {"host", "second"}}, kAnyV4, "http://first"},
        OriginCase{
            "HostWithoutPortStaysAsSent", {{"host", "quillmere.local"}}, kAnyV4, "http://quillmere.local"},
        OriginCase{"NoHostOnAnyV4", {}, kAnyV4, "http://127.0.0.1:8790"},
        OriginCase{"NoHostOnAnyV6", {}, {"::", 8790}, "http://[::1]:8790"},
        OriginCase{"NoHostOnOneV4Address", {}, {"192.168.1.5", 9000}, "http://192.168.1.5:9000"},
        OriginCase{"NoHostOnOneV6Address", {}, {"fe80::1", 9000}, "http://[fe80::1]:9000"},
        OriginCase{"NoHostUsesTheBoundPort", {}, {"127.0.0.1", 41234}, "http://127.0.0.1:41234"},
        OriginCase{"EmptyHostCountsAsAbsent", {{"host", ""}}, kAnyV4, "http://127.0.0.1:8790"},
        OriginCase{"BlankHostCountsAsAbsent", {{"host", " \t "}}, kAnyV4, "http://127.0.0.1:8790"},
        OriginCase{"HostWithAControlByteIsNotUsed", {{"host", "a\x01z"}}, kAnyV4, "http://127.0.0.1:8790"},
        OriginCase{
            "HostWithANonAsciiByteIsNotUsed", {{"host", "caf\xC3\xA9"}}, {"::", 8790}, "http://[::1]:8790"},
        OriginCase{"HostWithDeleteIsNotUsed", {{"host", "a\x7F"}}, kAnyV4, "http://127.0.0.1:8790"},
        OriginCase{"HostWithAnInnerTabIsUsed", {{"host", "a\tb"}}, kAnyV4, "http://a\tb"}),
    [](const auto& info) { return std::string(info.param.name); });

struct QueryCase {
  const char* name;
  std::string query;
  bool active_demo;  // "demo" (no name) is the active workspace
  std::string workspace;
  std::string authoring_url;
};

class StatusQueryIdentity : public ::testing::TestWithParam<QueryCase> {};

TEST_P(StatusQueryIdentity, ReportsTheNamedOrElseTheActiveIdentity) {
  test::TestState fixture;
  if (GetParam().active_demo) activate(fixture.state().clone(), "demo");
  const net::Response answer =
      call(status_handler(fixture.state().clone(), kAnyV4), {{"host", "lan:8790"}}, GetParam().query);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json::Value body = body_of(answer);
  EXPECT_EQ(json::write_compact(*body.find("workspace")), GetParam().workspace);
  EXPECT_EQ(body.find("authoringUrl")->as_string(), GetParam().authoring_url);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusQueryIdentity,
    ::testing::Values(
        QueryCase{"NamedWithPercentSpace", "projectId=room-1&projectName=Main%20Hall", true,
                  R"({"projectId":"room-1","projectName":"Main Hall"})",
                  "http://lan:8790/authoring/?projectId=room-1&projectName=Main%20Hall"},
        QueryCase{"PlusIsASpace", "projectName=Main+Hall&projectId=room-1", true,
                  R"({"projectId":"room-1","projectName":"Main Hall"})",
                  "http://lan:8790/authoring/?projectId=room-1&projectName=Main%20Hall"},
        QueryCase{"NonAsciiNameRoundTrips", "projectId=room-1&projectName=caf%C3%A9", false,
                  "{\"projectId\":\"room-1\",\"projectName\":\"caf\xC3\xA9\"}",
                  "http://lan:8790/authoring/?projectId=room-1&projectName=caf%C3%A9"},
        QueryCase{"NameIsTrimmedAndABlankOneIsNone", "projectId=+room-1+&projectName=+++", false,
                  R"({"projectId":"room-1","projectName":null})",
                  "http://lan:8790/authoring/?projectId=room-1"},
        QueryCase{"InvalidIdFallsBackToTheActive", "projectId=my%20proj&projectName=Other", true,
                  R"({"projectId":"demo","projectName":null})", "http://lan:8790/authoring/?projectId=demo"},
        QueryCase{"NameWithoutIdFallsBackToTheActive", "projectName=Other", true,
                  R"({"projectId":"demo","projectName":null})", "http://lan:8790/authoring/?projectId=demo"},
        QueryCase{"OtherKeysAreIgnoredEvenTwice", "x=1&x=2&projectId=abc", false,
                  R"({"projectId":"abc","projectName":null})", "http://lan:8790/authoring/?projectId=abc"},
        QueryCase{"NothingActiveNothingNamed", "", false, "null", "http://lan:8790/authoring/"},
        QueryCase{"InvalidIdAndNothingActive", "projectId=ab", false, "null", "http://lan:8790/authoring/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusQuery, AKeyGivenTwiceIsThePlainTextRefusal) {
  test::TestState fixture;
  const net::Handler handler = status_handler(fixture.state().clone(), kAnyV4);
  for (const std::string key : {"projectId", "projectName"}) {
    const net::Response answer = call(handler, {}, key + "=abc&" + key + "=abc");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, "Failed to deserialize query string: duplicate field `" + key + "`");
    EXPECT_EQ(*answer.headers.find("content-type"), net::kTextPlainUtf8);
  }
}

TEST(Status, WholeAnswerHasItsKeysSorted) {
  test::TestState fixture;
  activate(fixture.state().clone(), "demo", "Demo Room");
  const net::Response answer = call(status_handler(fixture.state().clone(), kAnyV4), {{"host", "lan:8790"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(
      answer.body,
      R"({"address":{"demoRoomUrl":"http://lan:8790","host":"0.0.0.0","port":8790},)"
      R"("authoringUrl":"http://lan:8790/authoring/?projectId=demo&projectName=Demo%20Room",)"
      R"("endpoints":{"autosave":"/api/autosave","devices":"/api/devices","health":"/health","status":"/status"},)"
      R"("ok":true,"runtime":"cpp","runtimePairing":)" +
          pairing_json(fixture.state()) +
          R"(,"service":"quillmere","workspace":{"projectId":"demo","projectName":"Demo Room"}})");
}

// Through the authoring router as the host builds it: a configured port of 0 reports the port
// the listener is bound to, any peer gets an answer, and a valid query identity switches nothing.
class StatusOverHttp : public ::testing::Test {
 protected:
  StatusOverHttp()
      : server_([this](std::uint16_t v4_port) {
          app_state::AppState state = fixture_.state().clone();
          auto config = std::make_shared<app_state::StateConfig>(*state.config);
          config->authoring_ip = "0.0.0.0";
          config->authoring_port = 0;
          state.config = config;
          return build_authoring_router(std::move(state), {.authoring_port = v4_port});
        }) {}

  test::TestState fixture_;
  test::AuthoringServer server_;
};

TEST_F(StatusOverHttp, BothAnswerAnyPeer) {
  const test::Answer health = test::send(server_, {"GET", "/health", {test::kLanPeer}});
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"ok":true,"runtime":"cpp","service":"quillmere"})");
  const test::Answer status = test::send(server_, {"GET", "/status", {test::kLanPeer}});
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.headers.find("x-request-id")->size(), 36u);
}

TEST_F(StatusOverHttp, StatusAndDetailReportTheBoundPortWhenConfiguredWithZero) {
  const test::Answer status = test::send(server_, {"GET", "/status"});
  ASSERT_EQ(status.status, 200u);
  const json::Value body = *json::parse(status.body);
  EXPECT_EQ(body.find("address")->find("port")->as_uint(), server_.v4_port());
  EXPECT_EQ(body.find("address")->find("host")->as_string(), "0.0.0.0");
  EXPECT_EQ(body.find("address")->find("demoRoomUrl")->as_string(), "http://localhost");

  const test::Answer detail = test::send(server_, {"GET", "/admin/detail", {test::kToken}});
  ASSERT_EQ(detail.status, 200u);
  EXPECT_EQ(json::parse(detail.body)->find("health")->find("port")->as_uint(), server_.v4_port());
}

TEST_F(StatusOverHttp, AQueryIdentitySwitchesNoWorkspace) {
  activate(fixture_.state().clone(), "demo");
  auto changes = fixture_.state().changes.subscribe();
  const test::Answer status = test::send(server_, {"GET", "/status?projectId=other-room&projectName=Other"});
  ASSERT_EQ(status.status, 200u);
  EXPECT_EQ(json::write_compact(*json::parse(status.body)->find("workspace")),
            R"({"projectId":"other-room","projectName":"Other"})");
  const auto active =
      qm::test::run_coroutine(workspace::current_workspace_identity(fixture_.state().workspace_slots()));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->project_id, "demo");
  EXPECT_FALSE(changes.try_recv()) << "no change event, \"workspace\" least of all";
  EXPECT_FALSE(std::filesystem::exists(fixture_.data_dir() / "workspaces" / "other-room"));
}

TEST_F(StatusOverHttp, AKeyGivenTwiceIsRefusedBeforeAnythingIsRead) {
  const test::Answer status = test::send(server_, {"GET", "/status?projectId=abc&projectId=abd"});
  EXPECT_EQ(status.status, 400u);
  EXPECT_EQ(status.body, "Failed to deserialize query string: duplicate field `projectId`");
}

}  // namespace
}  // namespace qm::http
