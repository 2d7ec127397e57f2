#pragma once
// The admin surface's gate: every request whose path begins "/admin/" or "/api/admin/" must come
// from a loopback peer, carry no foreign Origin, and show either the native token or a live
// session cookie (plus that session's CSRF token in x-quillmere-csrf for POST, PUT, PATCH and
// DELETE). Refusals are 403 with an empty body and no reason, so a prober learns nothing.
//
//   AdminAccess access{state.clone(), AllowedOrigins(port), std::chrono::steady_clock::now};
//   router.layer(admin_security_layer(access));
//
// The gate judges the TCP peer that the server hands over (Request::peer), never a forwarded
// header; a request without a peer is not local.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "http/admin_credentials.hpp"
#include "http/allowed_origins.hpp"
#include "net/handler.hpp"

namespace qm::http {

// The monotonic clock that session expiry is measured on; tests step it by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What the gate and the session endpoints share: the session table and native token (in the
// application state), the allowed origins and the clock.
struct AdminAccess {
  app_state::AppState state;
  AllowedOrigins origins;
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
};

enum class GateVerdict {
  Pass,       // hand the request on unchanged
  Refuse,     // 403, empty
  Preflight,  // answer with admin_preflight_response
};

// The gate's decision for one request; takes the session table's lock for session checks.
boost::asio::awaitable<GateVerdict> judge_admin_request(const AdminAccess& access, const net::Request& req);

// OPTIONS on an admin path: 403 for a foreign Origin, else 204 with the allowed methods and
// headers (and the Origin echoed when one was sent).
net::Response admin_preflight_response(const net::Headers& headers, const AllowedOrigins& origins);

// The gate as a router layer.
net::Layer admin_security_layer(AdminAccess access);

// 403 with nothing else: no body, no content type.
net::Response admin_refusal();

}  // namespace qm::http
