#pragma once
// What a /status request names and where its caller is sent: the query's identity, the origin the
// request came through and the authoring URL built from both. No coroutines, so the fuzz build
// links it on its own.
//
//   const RequestOrigin origin = request_origin(req.headers, {"0.0.0.0", 8790});
//   std::string url = build_authoring_url(origin, identity);   // http://<Host>/authoring/?projectId=...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "net/headers.hpp"
#include "workspace/identity.hpp"

namespace qm::http {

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

}  // namespace qm::http
