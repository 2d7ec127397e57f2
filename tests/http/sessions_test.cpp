#include "http/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "http/admin_session_table.hpp"
#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "net/test_server.hpp"
#include "support/run_coroutine.hpp"

namespace qm::http {
namespace {

using test::Answer;
using test::Call;
using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "http://127.0.0.1:8790";

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(SessionSecretTest, IsTwoVersion4UuidsInLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string secret = new_session_secret();
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_TRUE(is_lower_hex(secret)) << secret;
    // Version nibble and variant bits of each half.
    EXPECT_EQ(secret[12], '4');
    EXPECT_EQ(secret[32 + 12], '4');
    EXPECT_NE(std::string_view("89ab").find(secret[16]), std::string_view::npos);
    EXPECT_NE(std::string_view("89ab").find(secret[32 + 16]), std::string_view::npos);
    EXPECT_NE(secret.substr(0, 32), secret.substr(32));
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The real authoring router with the test clock.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest()
      : server_([this](std::uint16_t port) {
          return build_authoring_router(state_.state().clone(),
                                        {.authoring_port = port, .now = clock_.function()});
        }) {}

  struct Opened {
    std::string id;
    std::string csrf;
    std::string set_cookie;
  };

  Answer post_session(std::vector<net::Header> headers = {}) {
    headers.push_back({"Origin", std::string(kOrigin)});
    return test::send(server_, Call{"POST", "/api/admin/session", std::move(headers)});
  }

  Opened open() {
    const Answer answer = post_session();
    EXPECT_EQ(answer.status, 200u);
    const std::string* cookie = answer.headers.find("set-cookie");
    if (cookie == nullptr) {
      ADD_FAILURE() << "no set-cookie";
      return {};
    }
    const std::string prefix = "quillmere_admin_session=";
    const std::string id = cookie->substr(prefix.size(), cookie->find(';') - prefix.size());
    return Opened{id, csrf_of(answer), *cookie};
  }

  static std::string csrf_of(const Answer& answer) {
    const std::string prefix = R"({"csrfToken":")";
    if (!answer.body.starts_with(prefix) || answer.body.size() != prefix.size() + 64 + 2) {
      ADD_FAILURE() << "unexpected body " << answer.body;
      return {};
    }
    return answer.body.substr(prefix.size(), 64);
  }

  static net::Header cookie(const std::string& id) { return {"Cookie", "quillmere_admin_session=" + id}; }

  // A reading and a state-changing request with the session: statuses past the gate. Both paths
  // are unknown, so a passed request is answered 404 by the router.
  std::pair<unsigned, unsigned> gate_statuses(const Opened& s) {
    const Answer read = test::send(server_, Call{"GET", "/admin/probe", {cookie(s.id)}});
    const Answer write =
        test::send(server_, Call{"PUT", "/admin/probe", {cookie(s.id), {"x-quillmere-csrf", s.csrf}}});
    return {read.status, write.status};
  }

  test::ManualClock clock_;
  test::TestState state_;
  test::AuthoringServer server_;
};

TEST_F(SessionTest, PostIssuesCookieAndCsrfToken) {
  const Answer answer = post_session();
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(*answer.headers.find("content-type"), "application/json");
  const std::string csrf = csrf_of(answer);
  EXPECT_TRUE(is_lower_hex(csrf));
  const std::string* set_cookie = answer.headers.find("set-cookie");
  ASSERT_NE(set_cookie, nullptr);
  const std::string prefix = "quillmere_admin_session=";
  const std::string suffix = "; HttpOnly; SameSite=Strict; Path=/; Max-Age=1800";
  ASSERT_EQ(set_cookie->size(), prefix.size() + 64 + suffix.size()) << *set_cookie;
  EXPECT_TRUE(set_cookie->starts_with(prefix));
  EXPECT_TRUE(set_cookie->ends_with(suffix));
  const std::string id = set_cookie->substr(prefix.size(), 64);
  EXPECT_TRUE(is_lower_hex(id));
  EXPECT_NE(id, csrf);
}

TEST_F(SessionTest, PostWithLiveCookieReturnsSameTokenWithoutNewCookie) {
  const Opened first = open();
  const Answer again = post_session({cookie(first.id)});
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(csrf_of(again), first.csrf);
  EXPECT_FALSE(again.headers.contains("set-cookie"));
}

TEST_F(SessionTest, PostWithUnknownCookieCreatesNewSession) {
  const Opened first = open();
  const Answer other = post_session({cookie(std::string(64, 'a'))});
  ASSERT_EQ(other.status, 200u);
  EXPECT_TRUE(other.headers.contains("set-cookie"));
  EXPECT_NE(csrf_of(other), first.csrf);
}

TEST_F(SessionTest, PostWithQueryStringPassesTheGate) {
  const Answer answer =
      test::send(server_, Call{"POST", "/api/admin/session?from=app", {{"Origin", std::string(kOrigin)}}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.headers.contains("set-cookie"));
}

TEST_F(SessionTest, GetIssuesOnlyWithNativeTokenAndAllowedOrigin) {
  const net::Header token{"x-quillmere-native-token", std::string(test::kNativeToken)};
  const net::Header origin{"Origin", std::string(kOrigin)};
  const Answer issued = test::send(server_, Call{"GET", "/api/admin/session", {token, origin}});
  EXPECT_EQ(issued.status, 200u);
  EXPECT_TRUE(issued.headers.contains("set-cookie"));
  EXPECT_EQ(test::send(server_, Call{"GET", "/api/admin/session", {token}}).status, 403u);
  EXPECT_EQ(test::send(server_, Call{"HEAD", "/api/admin/session", {token, origin}}).status, 403u);
  // A live session passes the gate, but the handler still wants the token.
  const Opened s = open();
  EXPECT_EQ(test::send(server_, Call{"GET", "/api/admin/session", {cookie(s.id), origin}}).status, 403u);
}

TEST_F(SessionTest, SessionExpires1800SecondsAfterCreationHoweverActive) {
  const Opened s = open();
  clock_.advance(1000s);
  // Reusing the session neither moves its expiry nor hands out a new cookie.
  const Answer reused = post_session({cookie(s.id)});
  EXPECT_EQ(csrf_of(reused), s.csrf);
  clock_.advance(799s);
  EXPECT_EQ(gate_statuses(s), std::make_pair(404u, 404u));
  clock_.advance(1s);
  EXPECT_EQ(gate_statuses(s), std::make_pair(403u, 403u));

  const Answer renewed = post_session({cookie(s.id)});
  ASSERT_EQ(renewed.status, 200u);
  ASSERT_TRUE(renewed.headers.contains("set-cookie"));
  EXPECT_NE(*renewed.headers.find("set-cookie"), s.set_cookie);
  EXPECT_NE(csrf_of(renewed), s.csrf);
}

TEST_F(SessionTest, ExpiredSessionIsRefusedWhenFirstTouchedByAStateChangingRequest) {
  const Opened s = open();
  clock_.advance(kAdminSessionLifetime);
  const Answer write =
      test::send(server_, Call{"PUT", "/admin/probe", {cookie(s.id), {"x-quillmere-csrf", s.csrf}}});
  EXPECT_EQ(write.status, 403u);
}

TEST_F(SessionTest, DeleteEndsTheNamedSessionOnly) {
  const Opened ended = open();
  const Opened kept = open();
  const Answer answer = test::send(
      server_, Call{"DELETE", "/api/admin/session", {cookie(ended.id), {"x-quillmere-csrf", ended.csrf}}});
  EXPECT_EQ(answer.status, 204u);
  EXPECT_EQ(answer.body, "");
  EXPECT_FALSE(answer.headers.contains("set-cookie"));
  EXPECT_EQ(gate_statuses(ended), std::make_pair(403u, 403u));
  EXPECT_EQ(gate_statuses(kept), std::make_pair(404u, 404u));
}

TEST_F(SessionTest, DeleteWithNativeTokenAndNoCookieRemovesNothing) {
  const Opened kept = open();
  const Answer answer = test::send(
      server_,
      Call{"DELETE", "/api/admin/session", {{"x-quillmere-native-token", std::string(test::kNativeToken)}}});
  EXPECT_EQ(answer.status, 204u);
  EXPECT_EQ(gate_statuses(kept), std::make_pair(404u, 404u));
}

TEST_F(SessionTest, DeleteWithForeignOriginIsRefused) {
  const Opened s = open();
  const Answer answer = test::send(
      server_, Call{"DELETE",
                    "/api/admin/session",
                    {cookie(s.id), {"x-quillmere-csrf", s.csrf}, {"Origin", "http://localhost:9999"}}});
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(gate_statuses(s), std::make_pair(404u, 404u));
}

// Any loopback process with an allowed Origin can open sessions: a flood fills the table to its cap
// and no further, the oldest sessions make room, and cookie requests keep working.
TEST_F(SessionTest, FloodOfNewSessionsStopsAtTheCapAndEvictsTheOldest) {
  const Opened oldest = open();
  const std::size_t capacity = AdminSessionTable::kDefaultCapacity;
  const std::string request = "POST /api/admin/session HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
                              std::string(kOrigin) + "\r\nContent-Length: 0\r\n\r\n";
  constexpr std::size_t kBatch = 64;
  net::test::RawClient client(server_.v4_port());
  for (std::size_t sent = 0; sent < capacity + 2 * kBatch; sent += kBatch) {
    std::string batch;
    for (std::size_t i = 0; i < kBatch; ++i) batch += request;
    client.send(batch);  // pipelined on one keep-alive connection
    for (std::size_t i = 0; i < kBatch; ++i) {
      const auto answer = client.read_response();
      ASSERT_TRUE(answer && answer->status == 200u) << "request " << sent + i;
    }
  }
  EXPECT_EQ(qm::test::run_coroutine(state_.state().admin_sessions->size()), capacity);
  EXPECT_EQ(gate_statuses(oldest), std::make_pair(403u, 403u)) << "the oldest session made room";
  const Opened newest = open();
  EXPECT_EQ(gate_statuses(newest), std::make_pair(404u, 404u));
  EXPECT_EQ(qm::test::run_coroutine(state_.state().admin_sessions->size()), capacity);
}

// The handlers judge the peer themselves too, not only the gate in front of them.
TEST(SessionHandlerTest, RefusesPeersOutsideLoopbackWithoutTheGate) {
  test::ManualClock clock;
  test::TestState state;
  const AdminAccess access = state.access(clock);
  net::Request req;
  req.method = net::Method::Post;
  req.path = req.target = "/api/admin/session";
  req.headers.add("Origin", std::string(kOrigin));
  req.peer = net::PeerAddress::v4({192, 168, 1, 20}, 5000);
  EXPECT_EQ(qm::test::run_coroutine(issue_admin_session(access, req)).status, 403u);
  req.method = net::Method::Delete;
  req.headers.add("x-quillmere-native-token", std::string(test::kNativeToken));
  EXPECT_EQ(qm::test::run_coroutine(end_admin_session(access, req)).status, 403u);
  req.peer = net::PeerAddress::v4({127, 0, 0, 1}, 5000);
  EXPECT_EQ(qm::test::run_coroutine(end_admin_session(access, req)).status, 204u);
}

}  // namespace
}  // namespace qm::http
