#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::net {

struct ClientHeader {
  std::string name;
  std::string value;
};

// One outgoing request. Every request has a deadline and a body cap; the defaults suit small
// JSON exchanges, callers with other needs (a short scan probe, a large archive) set their own.
struct ClientRequest {
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
  static constexpr std::uint64_t kDefaultMaxBodyBytes = 8u * 1024u * 1024u;

  std::string method = "GET";
  std::string url;  // absolute http or https URL; a fragment is not sent
  std::vector<ClientHeader> headers;
  std::string body;  // sent with Content-Length when not empty or when the method carries a body
  // One deadline over resolving, connecting, the TLS handshake, writing and reading the whole body.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Larger bodies are refused: an announced Content-Length before any body byte is read,
  // otherwise as soon as the received bytes pass the cap.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, the cap above holds for 2xx bodies only: any other status keeps at most this many
  // bytes of its body (the rest is left unread), so an oversized error answer still reports its
  // status instead of failing as too large.
  std::optional<std::uint64_t> max_error_body_bytes;
  // When set, a 3xx answer comes back with its head only: its body is not read and does not
  // count against the caps above (the connection is dropped unless the body was empty), for
  // callers that follow redirects themselves and discard them.
  bool skip_redirect_body = false;

  // A request carrying a JSON document, with its content type.
  static ClientRequest json(std::string method, std::string url, std::string body);
};

// A response as received. Redirects are returned like any other status, never followed.
struct ClientResponse {
  unsigned status = 0;
  std::vector<ClientHeader> headers;  // in received order
  std::string body;

  // First header of that name (names compare without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A response whose body went to a file instead of memory.
struct DownloadResponse {
  unsigned status = 0;
  std::vector<ClientHeader> headers;
  // Bytes written to the file; 0 for a status outside 200-299, whose body is not kept.
  std::uint64_t body_bytes = 0;

  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace qm::net
