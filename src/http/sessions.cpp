#include "http/sessions.hpp"

#include <utility>

#include "text/uuid.hpp"

namespace qm::http {
namespace {

net::Response csrf_token_answer(std::string_view csrf_token) {
  std::string body = "{\"csrfToken\":\"";
  body += csrf_token;  // hexadecimal digits: nothing to escape
  body += "\"}";
  return net::Response::json(200, std::move(body));
}

bool issue_admitted(const AdminAccess& access, const net::Request& req) {
  if (!is_loopback_peer(req.peer) || !is_allowed_origin(req.headers, access.origins)) return false;
  switch (req.method) {
    case net::Method::Post:
      return true;
    case net::Method::Get:
      return native_token_matches(req.headers, *access.state.admin_native_token);
    default:
      // HEAD reaches the handler through the GET route; nothing else is admitted.
      return false;
  }
}

}  // namespace

std::string new_session_secret() {
  return text::Uuid::random_v4().to_simple_string() + text::Uuid::random_v4().to_simple_string();
}

boost::asio::awaitable<net::Response> issue_admin_session(const AdminAccess& access,
                                                          const net::Request& req) {
  if (!issue_admitted(access, req)) co_return admin_refusal();

  // A live session is returned as it is: same token, expiry unchanged, no new cookie.
  if (const std::optional<std::string> session_id = admin_session_cookie(req.headers)) {
    if (const auto session = co_await access.state.find_admin_session(*session_id, access.now())) {
      co_return csrf_token_answer(session->second);
    }
  }

  std::string session_id = new_session_secret();
  std::string csrf_token = new_session_secret();
  const auto now = access.now();
  const auto expiry = now + kAdminSessionLifetime;
  // A full table makes room by dropping its oldest session.
  co_await access.state.admin_sessions->insert(session_id, csrf_token, expiry, now);
  net::Response answer = csrf_token_answer(csrf_token);
  answer.headers.set("set-cookie", std::string(kAdminSessionCookie) + "=" + session_id +
                                       "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                                       std::to_string(kAdminSessionLifetime.count()));
  co_return answer;
}

boost::asio::awaitable<net::Response> end_admin_session(const AdminAccess& access, const net::Request& req) {
  if (!is_loopback_peer(req.peer) || !origin_allowed(req.headers, access.origins)) co_return admin_refusal();
  if (const std::optional<std::string> session_id = admin_session_cookie(req.headers)) {
    co_await access.state.admin_sessions->erase(*session_id);
  }
  co_return net::Response::empty(204);
}

net::Router build_session_router(AdminAccess access) {
  auto shared = std::make_shared<const AdminAccess>(std::move(access));
  net::Router router;
  router.route("/api/admin/session", {net::Method::Get, net::Method::Post},
               [shared](net::Request& req) { return issue_admin_session(*shared, req); });
  router.del("/api/admin/session", [shared](net::Request& req) { return end_admin_session(*shared, req); });
  return router;
}

}  // namespace qm::http
