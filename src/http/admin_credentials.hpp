#pragma once
// What the admin gate reads from a request before it looks at any session: the peer, the Origin,
// the native token and the session cookie. Plain functions of the headers, apart from the
// coroutine code of the gate, so that the fuzz build can exercise them on their own.

#include <optional>
#include <string>
#include <string_view>

#include "http/allowed_origins.hpp"
#include "net/headers.hpp"
#include "net/method.hpp"
#include "net/peer_address.hpp"

namespace qm::http {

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

}  // namespace qm::http
