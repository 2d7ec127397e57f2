#include "http/security.hpp"

#include <string>
#include <utility>

#include "http/cors.hpp"

namespace qm::http {
namespace {

constexpr std::string_view kSessionPath = "/api/admin/session";

}  // namespace

boost::asio::awaitable<GateVerdict> judge_admin_request(const AdminAccess& access, const net::Request& req) {
  if (!is_admin_path(req.path)) co_return GateVerdict::Pass;
  if (!is_loopback_peer(req.peer)) co_return GateVerdict::Refuse;
  // The issue handler makes its own, stricter checks (it requires an allowed Origin).
  if (req.method == net::Method::Post && req.path == kSessionPath) co_return GateVerdict::Pass;
  if (req.method == net::Method::Options) co_return GateVerdict::Preflight;
  if (!origin_allowed(req.headers, access.origins)) co_return GateVerdict::Refuse;
  if (native_token_matches(req.headers, *access.state.admin_native_token)) co_return GateVerdict::Pass;
  const std::optional<std::string> session_id = admin_session_cookie(req.headers);
  if (!session_id) co_return GateVerdict::Refuse;

  if (is_state_changing(req.method)) {
    const std::string* csrf = req.headers.find(kCsrfHeader);
    if (csrf == nullptr || !is_visible_header_value(*csrf)) co_return GateVerdict::Refuse;
    // Purge, lookup and comparison under one hold of the table's lock.
    const bool matches = co_await access.state.admin_sessions->csrf_matches(*session_id, *csrf, access.now());
    co_return matches ? GateVerdict::Pass : GateVerdict::Refuse;
  }
  const auto session = co_await access.state.find_admin_session(*session_id, access.now());
  co_return session ? GateVerdict::Pass : GateVerdict::Refuse;
}

net::Response admin_preflight_response(const net::Headers& headers, const AllowedOrigins& origins) {
  const std::string* origin = headers.find("origin");
  if (origin != nullptr && !is_allowed_origin(headers, origins)) return admin_refusal();
  net::Response answer = net::Response::empty(204);
  if (origin != nullptr) answer.headers.set("access-control-allow-origin", *origin);
  answer.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
  answer.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
  return answer;
}

net::Layer admin_security_layer(AdminAccess access) {
  return [access = std::move(access)](net::Request& req,
                                      const net::Next& next) -> boost::asio::awaitable<net::Response> {
    const GateVerdict verdict = co_await judge_admin_request(access, req);
    switch (verdict) {
      case GateVerdict::Pass:
        co_return co_await next(req);
      case GateVerdict::Preflight:
        co_return admin_preflight_response(req.headers, access.origins);
      case GateVerdict::Refuse:
        break;
    }
    co_return admin_refusal();
  };
}

net::Response admin_refusal() { return net::Response::empty(403); }

}  // namespace qm::http
