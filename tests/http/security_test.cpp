#include "http/security.hpp"

#include <gtest/gtest.h>

#include "http/authoring_server.hpp"
#include "http/stand_in_routes.hpp"

namespace qm::http {
namespace {

using test::Answer;
using test::Call;

net::Headers headers(std::initializer_list<net::Header> list) {
  net::Headers out;
  for (const auto& h : list) out.add(h.name, h.value);
  return out;
}

// The gate through real HTTP. Each case runs against a fresh server holding three sessions made
// through POST /api/admin/session: "expired" (made 1800 s ago on the test clock), "live" and
// "other" (made now).

enum class PeerKind { Loopback, Loopback127, LoopbackV6, LanV4, LanV6, MappedV4 };
enum class OriginKind { Absent, Allowed, Foreign, Malformed, OtherCase };
enum class Credential {
  Nothing,
  TokenRight,
  TokenWrong,         // same length, last byte differs
  TokenShort,         // the token without its last byte
  Session,            // the live session's cookie, no CSRF header
  SessionCsrf,        // the live session's cookie and its CSRF token
  SessionOtherCsrf,   // the live session's cookie with the other session's CSRF token
  Expired,            // the expired session's cookie and its CSRF token
  TokenWrongSession,  // a wrong native token beside the live session's cookie and CSRF token
};

struct GateCase {
  PeerKind peer;
  std::string method;
  std::string path;
  OriginKind origin;
  Credential credential;
  unsigned status;
};

std::string_view peer_name(PeerKind p) {
  switch (p) {
    case PeerKind::Loopback:
      return "Loopback";
    case PeerKind::Loopback127:
      return "Loopback127x";
    case PeerKind::LoopbackV6:
      return "LoopbackV6";
    case PeerKind::LanV4:
      return "LanV4";
    case PeerKind::LanV6:
      return "LanV6";
    case PeerKind::MappedV4:
      return "MappedV4";
  }
  return "";
}

std::string_view origin_name(OriginKind o) {
  switch (o) {
    case OriginKind::Absent:
      return "NoOrigin";
    case OriginKind::Allowed:
      return "AllowedOrigin";
    case OriginKind::Foreign:
      return "ForeignOrigin";
    case OriginKind::Malformed:
      return "MalformedOrigin";
    case OriginKind::OtherCase:
      return "OtherCaseOrigin";
  }
  return "";
}

std::string_view credential_name(Credential c) {
  switch (c) {
    case Credential::Nothing:
      return "NoCredential";
    case Credential::TokenRight:
      return "TokenRight";
    case Credential::TokenWrong:
      return "TokenWrong";
    case Credential::TokenShort:
      return "TokenShort";
    case Credential::Session:
      return "SessionNoCsrf";
    case Credential::SessionCsrf:
      return "SessionCsrf";
    case Credential::SessionOtherCsrf:
      return "SessionOtherCsrf";
    case Credential::Expired:
      return "ExpiredSession";
    case Credential::TokenWrongSession:
      return "TokenWrongSessionCsrf";
  }
  return "";
}

std::string describe(const GateCase& c) {
  return std::string(peer_name(c.peer)) + " " + c.method + " " + c.path + " " +
         std::string(origin_name(c.origin)) + " " + std::string(credential_name(c.credential)) + " -> " +
         std::to_string(c.status);
}

struct Session {
  std::string id;
  std::string csrf;
};

class GateHarness {
 public:
  GateHarness() {
    server_ = std::make_unique<test::AuthoringServer>(
        [this](std::uint16_t) { return test::stand_in_authoring_router(state_.access(clock_)); });
    expired_ = open_session();
    clock_.advance(std::chrono::seconds(1800));
    live_ = open_session();
    other_ = open_session();
  }

  Session open_session() {
    Answer answer =
        test::send(*server_, Call{"POST", "/api/admin/session", {{"Origin", "http://127.0.0.1:8790"}}});
    EXPECT_EQ(answer.status, 200u);
    const std::string* cookie = answer.headers.find("set-cookie");
    if (cookie == nullptr || answer.body.size() < 16) {
      ADD_FAILURE() << "no session";
      return {};
    }
    const std::size_t eq = cookie->find('=');
    return Session{cookie->substr(eq + 1, cookie->find(';') - eq - 1), answer.body.substr(14, 64)};
  }

  void check(const GateCase& c);

 private:
  test::ManualClock clock_;
  test::TestState state_;
  std::unique_ptr<test::AuthoringServer> server_;
  Session expired_, live_, other_;
};

void GateHarness::check(const GateCase& c) {
  Call call(c.method, c.path);
  test::From from;
  switch (c.peer) {
    case PeerKind::Loopback:
      break;
    case PeerKind::Loopback127:
      from.source_ip = "127.45.6.7";
      break;
    case PeerKind::LoopbackV6:
      from.source_ip = "::1";
      break;
    case PeerKind::LanV4:
      call.headers.push_back({std::string(test::kTestPeerHeader), "192.168.1.20"});
      break;
    case PeerKind::LanV6:
      call.headers.push_back({std::string(test::kTestPeerHeader), "fd00::20"});
      break;
    case PeerKind::MappedV4:
      call.headers.push_back({std::string(test::kTestPeerHeader), "::ffff:127.0.0.1"});
      break;
  }
  switch (c.origin) {
    case OriginKind::Absent:
      break;
    case OriginKind::Allowed:
      call.headers.push_back({"Origin", "http://localhost:8790"});
      break;
    case OriginKind::Foreign:
      call.headers.push_back({"Origin", "http://192.168.1.20:8790"});
      break;
    case OriginKind::Malformed:
      call.headers.push_back({"Origin", "http://127.0.0.1:8790/"});
      break;
    case OriginKind::OtherCase:
      call.headers.push_back({"Origin", "http://LOCALHOST:8790"});
      break;
  }
  std::string token(test::kNativeToken);
  const auto cookie = [](const Session& s) {
    return net::Header{"Cookie", "quillmere_admin_session=" + s.id};
  };
  switch (c.credential) {
    case Credential::Nothing:
      break;
    case Credential::TokenRight:
      call.headers.push_back({"x-quillmere-native-token", token});
      break;
    case Credential::TokenWrong:
      token.back() = token.back() == 'x' ? 'y' : 'x';
      call.headers.push_back({"x-quillmere-native-token", token});
      break;
    case Credential::TokenShort:
      call.headers.push_back({"x-quillmere-native-token", token.substr(0, token.size() - 1)});
      break;
    case Credential::Session:
      call.headers.push_back(cookie(live_));
      break;
    case Credential::SessionCsrf:
      call.headers.push_back(cookie(live_));
      call.headers.push_back({"x-quillmere-csrf", live_.csrf});
      break;
    case Credential::SessionOtherCsrf:
      call.headers.push_back(cookie(live_));
      call.headers.push_back({"x-quillmere-csrf", other_.csrf});
      break;
    case Credential::Expired:
      call.headers.push_back(cookie(expired_));
      call.headers.push_back({"x-quillmere-csrf", expired_.csrf});
      break;
    case Credential::TokenWrongSession:
      token.back() = token.back() == 'x' ? 'y' : 'x';
      call.headers.push_back({"x-quillmere-native-token", token});
      call.headers.push_back(cookie(live_));
      call.headers.push_back({"x-quillmere-csrf", live_.csrf});
      break;
  }

  const Answer answer = test::send(*server_, call, from);
  EXPECT_EQ(answer.status, c.status);
  if (answer.status == 403) {
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.headers.contains("content-type"));
    // The gate's refusal carries nothing; the session handlers' refusals pass out through CORS.
    if (c.path != "/api/admin/session") {
      EXPECT_FALSE(answer.headers.contains("access-control-allow-origin"));
    }
  }
  // Passed requests reach the handler itself, not some other answer with the same status.
  if (c.status == 200 && c.path.starts_with("/admin/") && c.method != "HEAD") {
    EXPECT_EQ(answer.body, test::kReached);
  }
  EXPECT_TRUE(answer.headers.contains("x-request-id"));
}

using enum PeerKind;
using enum OriginKind;
using enum Credential;

const std::vector<GateCase> kAdminPathRows = {
    // Credentials, from the IPv4 loopback address without Origin.
    GateCase{Loopback, "GET", "/admin/scene", Absent, Nothing, 403},
    GateCase{Loopback, "GET", "/admin/scene", Absent, TokenRight, 200},
    GateCase{Loopback, "PUT", "/admin/scene", Absent, TokenRight, 200},
    GateCase{Loopback, "PATCH", "/admin/registry/buttons/b1/mode", Absent, TokenRight, 200},
    GateCase{Loopback, "GET", "/admin/scene", Absent, TokenWrong, 403},
    GateCase{Loopback, "PUT", "/admin/scene", Absent, TokenWrong, 403},
    GateCase{Loopback, "GET", "/admin/scene", Absent, TokenShort, 403},
    GateCase{Loopback, "GET", "/admin/scene", Absent, Session, 200},
    GateCase{Loopback, "HEAD", "/admin/scene", Absent, Session, 200},
    GateCase{Loopback, "PUT", "/admin/scene", Absent, Session, 403},
    GateCase{Loopback, "PATCH", "/admin/registry/buttons/b1/mode", Absent, Session, 403},
    GateCase{Loopback, "PUT", "/admin/scene", Absent, SessionCsrf, 200},
    GateCase{Loopback, "PATCH", "/admin/registry/buttons/b1/mode", Absent, SessionCsrf, 200},
    GateCase{Loopback, "PUT", "/admin/scene", Absent, SessionOtherCsrf, 403},
    GateCase{Loopback, "GET", "/admin/scene", Absent, Expired, 403},
    GateCase{Loopback, "PUT", "/admin/scene", Absent, Expired, 403},
    GateCase{Loopback, "HEAD", "/admin/scene", Absent, Nothing, 403},
    GateCase{Loopback, "PATCH", "/admin/registry/buttons/b1/mode", Absent, SessionOtherCsrf, 403},
    GateCase{Loopback, "PATCH", "/admin/registry/buttons/b1/mode", Absent, Expired, 403},
    // A wrong token does not spoil a live session shown beside it.
    GateCase{Loopback, "PUT", "/admin/scene", Absent, TokenWrongSession, 200},
    // DELETE is state-changing too; past the gate the router answers 405 for this path.
    GateCase{Loopback, "DELETE", "/admin/scene", Absent, Session, 403},
    GateCase{Loopback, "DELETE", "/admin/scene", Absent, SessionCsrf, 405},
    // Origin.
    GateCase{Loopback, "GET", "/admin/scene", Allowed, TokenRight, 200},
    GateCase{Loopback, "PUT", "/admin/scene", Allowed, SessionCsrf, 200},
    GateCase{Loopback, "GET", "/admin/scene", Foreign, TokenRight, 403},
    GateCase{Loopback, "PUT", "/admin/scene", Foreign, SessionCsrf, 403},
    GateCase{Loopback, "GET", "/admin/scene", Malformed, TokenRight, 403},
    GateCase{Loopback, "GET", "/admin/scene", Malformed, Session, 403},
    GateCase{Loopback, "GET", "/admin/scene", Allowed, Nothing, 403},
    // Origins compare byte for byte: another letter case is foreign.
    GateCase{Loopback, "GET", "/admin/scene", OtherCase, TokenRight, 403},
    GateCase{Loopback, "PUT", "/admin/scene", OtherCase, SessionCsrf, 403},
    // Other loopback peers pass like 127.0.0.1.
    GateCase{Loopback127, "GET", "/admin/scene", Absent, TokenRight, 200},
    GateCase{Loopback127, "PUT", "/admin/scene", Allowed, SessionCsrf, 200},
    GateCase{Loopback127, "PUT", "/admin/scene", Allowed, Session, 403},
    GateCase{LoopbackV6, "GET", "/admin/scene", Absent, TokenRight, 200},
    GateCase{LoopbackV6, "PUT", "/admin/scene", Allowed, SessionCsrf, 200},
    GateCase{LoopbackV6, "GET", "/admin/scene", Foreign, Session, 403},
    // ...and are held to the same credentials.
    GateCase{Loopback127, "GET", "/admin/scene", Absent, Nothing, 403},
    GateCase{Loopback127, "GET", "/admin/scene", Absent, TokenWrong, 403},
    GateCase{Loopback127, "HEAD", "/admin/scene", Absent, Session, 200},
    GateCase{Loopback127, "PUT", "/admin/scene", Absent, SessionOtherCsrf, 403},
    GateCase{Loopback127, "PUT", "/admin/scene", Absent, Expired, 403},
    GateCase{Loopback127, "GET", "/admin/scene", Malformed, Session, 403},
    GateCase{LoopbackV6, "GET", "/admin/scene", Absent, Nothing, 403},
    GateCase{LoopbackV6, "GET", "/admin/scene", Absent, TokenShort, 403},
    GateCase{LoopbackV6, "GET", "/admin/scene", Allowed, Session, 200},
    GateCase{LoopbackV6, "PUT", "/admin/scene", Absent, Session, 403},
    GateCase{LoopbackV6, "PUT", "/admin/scene", Absent, SessionOtherCsrf, 403},
    GateCase{LoopbackV6, "GET", "/admin/scene", Absent, Expired, 403},
    GateCase{LoopbackV6, "GET", "/admin/scene", Malformed, TokenRight, 403},
    // No credential opens the admin surface to other peers.
    GateCase{LanV4, "GET", "/admin/scene", Absent, TokenRight, 403},
    GateCase{LanV4, "PUT", "/admin/scene", Allowed, SessionCsrf, 403},
    GateCase{LanV4, "GET", "/admin/scene", Allowed, Session, 403},
    GateCase{LanV6, "GET", "/admin/scene", Absent, TokenRight, 403},
    GateCase{LanV6, "PUT", "/admin/scene", Allowed, SessionCsrf, 403},
    GateCase{LanV6, "GET", "/admin/scene", Allowed, Session, 403},
    GateCase{LanV4, "PATCH", "/admin/registry/buttons/b1/mode", Absent, TokenRight, 403},
    GateCase{LanV6, "OPTIONS", "/admin/scene", Allowed, Nothing, 403},
    GateCase{MappedV4, "GET", "/admin/scene", Absent, TokenRight, 403},
    GateCase{MappedV4, "PUT", "/admin/scene", Allowed, SessionCsrf, 403},
    // Preflight on admin paths is answered by the gate.
    GateCase{Loopback, "OPTIONS", "/admin/scene", Allowed, Nothing, 204},
    GateCase{Loopback, "OPTIONS", "/admin/scene", Absent, Nothing, 204},
    GateCase{Loopback, "OPTIONS", "/admin/scene", Foreign, TokenRight, 403},
    GateCase{Loopback, "OPTIONS", "/admin/scene", Malformed, Nothing, 403},
    GateCase{LoopbackV6, "OPTIONS", "/api/admin/session", Allowed, Nothing, 204},
    GateCase{LanV4, "OPTIONS", "/admin/scene", Allowed, TokenRight, 403},
    // Unknown admin paths: judged before the router's 404.
    GateCase{Loopback, "GET", "/admin/nothing", Absent, TokenRight, 404},
    GateCase{Loopback, "GET", "/admin/nothing", Absent, Nothing, 403},
    GateCase{LanV4, "GET", "/admin/nothing", Absent, Nothing, 403},
    GateCase{LanV6, "GET", "/api/admin/nothing", Absent, TokenRight, 403},
    // The session endpoints.
    GateCase{Loopback, "POST", "/api/admin/session", Allowed, Nothing, 200},
    GateCase{Loopback, "POST", "/api/admin/session", Absent, Nothing, 403},
    GateCase{Loopback, "POST", "/api/admin/session", Foreign, Nothing, 403},
    GateCase{LanV4, "POST", "/api/admin/session", Allowed, Nothing, 403},
    GateCase{Loopback, "DELETE", "/api/admin/session", Absent, TokenRight, 204},
    GateCase{Loopback, "DELETE", "/api/admin/session", Absent, Session, 403},
    GateCase{Loopback, "DELETE", "/api/admin/session", Absent, SessionCsrf, 204},
    GateCase{Loopback, "GET", "/api/admin/session", Allowed, TokenRight, 200},
    GateCase{Loopback, "GET", "/api/admin/session", Absent, TokenRight, 403},
    GateCase{Loopback, "GET", "/api/admin/session", Allowed, Session, 403},
};

const std::vector<GateCase> kOtherPathRows = {
    GateCase{LanV4, "GET", "/health", Absent, Nothing, 200},
    GateCase{LanV4, "GET", "/health", Foreign, TokenWrong, 200},
    GateCase{LanV6, "GET", "/health", Malformed, Expired, 200},
    GateCase{MappedV4, "POST", "/v1/input", Foreign, Nothing, 200},
    GateCase{Loopback, "PUT", "/api/templates/t1/customisations", Foreign, SessionOtherCsrf, 200},
    GateCase{LanV4, "OPTIONS", "/health", Foreign, Nothing, 200},
    GateCase{LanV4, "GET", "/admin", Absent, Nothing, 404},
    GateCase{LanV4, "GET", "/nothing", Absent, Nothing, 404},
    GateCase{LanV6, "PUT", "/api/templates/t1/customisations", Foreign, TokenWrong, 200},
    GateCase{LanV4, "HEAD", "/health", OtherCase, Nothing, 200},
    GateCase{Loopback127, "GET", "/health", Malformed, Nothing, 200},
    GateCase{LoopbackV6, "POST", "/v1/input", Allowed, SessionCsrf, 200},
    // The router's own answers reach other peers unjudged too.
    GateCase{LanV4, "DELETE", "/health", Foreign, Nothing, 405},
    // Only "/admin/" and "/api/admin/" begin an admin path.
    GateCase{LanV4, "GET", "/administrator", Absent, Nothing, 404},
    GateCase{LanV6, "GET", "/api/admin", Absent, Nothing, 404},
    GateCase{LanV4, "GET", "/api/administration/x", Absent, Nothing, 404},
};

// A fresh server and sessions per row, so that no row sees what another did (a purge, a DELETE).
TEST(AdminGateTest, AdminPathsAnswerAsTheTableSays) {
  for (const GateCase& row : kAdminPathRows) {
    SCOPED_TRACE(describe(row));
    GateHarness().check(row);
  }
}

TEST(AdminGateTest, OtherPathsAreNotJudged) {
  for (const GateCase& row : kOtherPathRows) {
    SCOPED_TRACE(describe(row));
    GateHarness().check(row);
  }
}

TEST(AdminGateNativeTokenTest, TokenShorterThan32BytesIsNeverAccepted) {
  const std::string short_token(31, 'k');
  test::ManualClock clock;
  test::TestState state(short_token);
  test::AuthoringServer server(
      [&](std::uint16_t) { return test::stand_in_authoring_router(state.access(clock)); });
  EXPECT_EQ(
      test::send(server, Call{"GET", "/admin/scene", {{"x-quillmere-native-token", short_token}}}).status,
      403u);
}

TEST(AdminGateNativeTokenTest, WithoutConfiguredTokenTheHeaderIsIgnored) {
  test::ManualClock clock;
  test::TestState state(std::nullopt);
  test::AuthoringServer server(
      [&](std::uint16_t) { return test::stand_in_authoring_router(state.access(clock)); });
  EXPECT_EQ(test::send(server, Call{"GET", "/admin/scene", {{"x-quillmere-native-token", ""}}}).status, 403u);
  EXPECT_EQ(
      test::send(server,
                 Call{"GET", "/admin/scene", {{"x-quillmere-native-token", std::string(test::kNativeToken)}}})
          .status,
      403u);
}

TEST(AdminPreflightTest, EchoesAnAllowedOriginAndListsMethodsAndHeaders) {
  const AllowedOrigins origins(8790);
  net::Response with_origin =
      admin_preflight_response(headers({{"origin", "http://127.0.0.1:8790"}}), origins);
  EXPECT_EQ(with_origin.status, 204u);
  EXPECT_EQ(with_origin.body, "");
  EXPECT_EQ(*with_origin.headers.find("access-control-allow-origin"), "http://127.0.0.1:8790");
  EXPECT_EQ(*with_origin.headers.find("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(*with_origin.headers.find("access-control-allow-headers"),
            "content-type,x-quillmere-csrf,x-quillmere-native-token,x-quillmere-project-id,x-quillmere-"
            "project-name");
  EXPECT_EQ(with_origin.headers.size(), 3u);

  net::Response without_origin = admin_preflight_response({}, origins);
  EXPECT_EQ(without_origin.status, 204u);
  EXPECT_FALSE(without_origin.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(without_origin.headers.size(), 2u);

  net::Response trailing_slash =
      admin_preflight_response(headers({{"origin", "http://127.0.0.1:8790/"}}), origins);
  EXPECT_EQ(trailing_slash.status, 403u);
  EXPECT_TRUE(trailing_slash.headers.empty());
}

}  // namespace
}  // namespace qm::http
