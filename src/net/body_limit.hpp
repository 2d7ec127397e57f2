#pragma once
// Request-body limits. The session buffers a body up to the server's hard cap, counting the bytes
// that actually arrive (chunked bodies included; a Content-Length is never taken on trust); the
// body-limit layer sets the limit a route's body readers hold the body to.
//
//   router.layer(body_limit_layer(1024 * 1024));
//   Extracted<std::string_view> raw = read_body(req);   // 413 above the limit

#include <cstddef>
#include <string_view>

#include "net/extracted.hpp"
#include "net/handler.hpp"

namespace qm::net {

// Sets Request::body_limit for the routes it wraps (an inner layer's limit wins over an outer one).
Layer body_limit_layer(std::size_t max_bytes);

// The body, or 413 "Failed to buffer the request body: length limit exceeded" (plain text) when it
// is over the request's limit or the server's cap.
Extracted<std::string_view> read_body(const Request& req);

// True when the body passed the limit, without building an answer.
bool body_over_limit(const Request& req);

// 413 with the plain-text refusal.
Response body_too_large_response();

}  // namespace qm::net
