#pragma once
// The public health and status answers of the authoring listener: whether the service is up, and
// how a caller reaches the authoring application for a project. No loopback rule, session or
// workspace rule applies; both only read, and /status never switches the active workspace.
//
//   table.get("/health", health_handler());
//   table.get("/status", status_handler(state.clone(), {.bind_ip = "0.0.0.0", .port = bound_port}));
//
//   GET /status?projectId=room-1&projectName=Main+Hall
//   → "authoringUrl": "http://<Host>/authoring/?projectId=room-1&projectName=Main%20Hall"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "expected/expected.hpp"
#include "json/value.hpp"
#include "net/handler.hpp"
#include "net/headers.hpp"
#include "workspace/identity.hpp"

namespace qm::http {

// The "runtime" of both answers: what the service is built with.
inline constexpr std::string_view kServiceRuntime = "cpp";

// Where the authoring listener listens: the bind IP as configured (normal text form, IPv6 without
// brackets) and the port it is bound to (the real one when the command line asked for port 0).
struct AuthoringAddress {
  std::string bind_ip;
  std::uint16_t port = 0;
};

// The optional identity a /status query names, form-decoded ('+' is a space).
struct StatusQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
};

// Reads projectId and projectName and ignores every other key; the text of the framework's plain
// 400 ("duplicate field `projectId`") when either is given twice.
Expected<StatusQuery, std::string> parse_status_query(std::string_view raw_query);

struct RequestOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // with the port the client sent, if any
};

// Scheme "https" only for a first x-forwarded-proto of exactly "https". Host: the first Host header
// when it is printable ASCII (tabs allowed) and not blank; otherwise the bind address with the
// unspecified addresses replaced by loopback ("127.0.0.1:8790", "[::1]:8790").
RequestOrigin request_origin(const net::Headers& headers, const AuthoringAddress& address);

// scheme://host/authoring/, then ?projectId=...&projectName=... (percent-encoded) for an identity.
std::string build_authoring_url(const RequestOrigin& origin,
                                const std::optional<workspace::ProjectIdentity>& identity);

// Every UTF-8 byte but A-Z a-z 0-9 - . _ ~ as %XX with upper-case digits.
std::string percent_encode_component(std::string_view text);

// {"ok":true,"runtime":...,"service":"quillmere"}
json::Value health_value();

// GET /health.
net::Handler health_handler();
// GET /status. Takes the pairing state's read lock and the active-identity lock, one after the
// other and never both.
net::Handler status_handler(app_state::AppState state, AuthoringAddress address);

}  // namespace qm::http
