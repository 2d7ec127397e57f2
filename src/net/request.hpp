#pragma once
// One HTTP request as handlers see it. The session fills it; the router adds the path parameters.
//
//   if (const std::string* origin = req.headers.find("origin")) ...
//   std::string_view id = req.param("template_id");   // percent-decoded segment

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/headers.hpp"
#include "net/method.hpp"
#include "net/peer_address.hpp"

namespace qm::net {

// How much of the request body the session could take in.
enum class BodyState {
  Complete,  // `body` holds the whole body
  TooLarge,  // the body passed the server's hard cap; `body` holds a prefix only
  Unread,    // the server reads no bodies; `body` is empty
};

struct PathParam {
  std::string name;
  std::string value;  // percent-decoded
};

struct Request {
  Method method = Method::Get;
  std::string method_text;  // as received, for Method::Other
  std::string target;       // request target as received ("/a/b?x=1")
  std::string path;         // target before '?', not decoded
  std::string query;        // target after '?', not decoded; empty when there is none
  unsigned version = 11;    // 10 or 11
  Headers headers;
  std::string body;
  BodyState body_state = BodyState::Complete;
  // Largest body a body reader accepts for this request; set by the body-limit layer. Nothing is
  // refused by the session itself below the server's hard cap.
  std::optional<std::size_t> body_limit;
  // The TCP peer; absent on servers that do not hand it to handlers.
  std::optional<PeerAddress> peer;

  // Set by the router on a match.
  std::vector<PathParam> params;
  // True when a matched segment did not decode to valid UTF-8; readers of path parameters refuse.
  bool params_invalid = false;

  // Decoded value of a path parameter, or "" when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

}  // namespace qm::net
