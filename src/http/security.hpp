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

inline constexpr std::string_view kAdminSessionCookie = "quillmere_admin_session";
inline constexpr std::string_view kCsrfHeader = "x-quillmere-csrf";
inline constexpr std::string_view kNativeTokenHeader = "x-quillmere-native-token";

// Local: IPv4 127.0.0.0/8, or IPv6 exactly ::1. ::ffff:127.0.0.1 is not local.
bool is_loopback_peer(const net::PeerAddress& peer);
bool is_loopback_peer(const std::optional<net::PeerAddress>& peer);

// A header value is usable only when every byte is tab or 0x20 to 0x7E.
bool is_visible_header_value(std::string_view value);

// Compares every byte whatever the earlier ones were; different lengths are unequal.
bool constant_time_equals(std::string_view a, std::string_view b);

// POST, PUT, PATCH and DELETE; every other method only reads.
bool is_state_changing(net::Method method);

// Begins "/admin/" or "/api/admin/" (the bare "/admin" does not).
bool is_admin_path(std::string_view path);

// An Origin header present, usable and equal to an allowed origin.
bool is_allowed_origin(const net::Headers& headers, const AllowedOrigins& origins);
// No Origin header at all, or an allowed one.
bool origin_allowed(const net::Headers& headers, const AllowedOrigins& origins);

// The x-quillmere-native-token header equals the configured token (never when none is configured).
bool native_token_matches(const net::Headers& headers, const std::optional<std::string>& native_token);

// The value of quillmere_admin_session in the first Cookie header (trimmed pieces split on ';',
// the first piece with the prefix wins; nothing is unquoted or decoded), or none.
std::optional<std::string> admin_session_cookie(const net::Headers& headers);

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
