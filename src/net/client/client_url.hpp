#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/client/client_result.hpp"

namespace qm::net {

// An address every connection is made to instead of the URL's host and port, while the Host
// header and the TLS server name stay the URL's own. Only tests set it, to reach a stand-in for a
// production host on loopback.
struct ConnectTo {
  std::string ip;  // an IP address literal, e.g. "127.0.0.1"
  std::uint16_t port = 0;
};

// Where a request goes: the pieces of an absolute http(s) URL that the wire needs.
struct ClientUrl {
  bool tls = false;
  std::string host;  // lower case; an IPv6 address without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;               // explicit, or the scheme's default
  std::string target;                   // path and query, at least "/"; no fragment
  std::string host_header;              // host, bracketed when IPv6, with ":port" unless the default
  std::optional<ConnectTo> connect_to;  // set from the client's options, never from the URL
};

// Splits an absolute http or https URL. Credentials in the URL are refused (the client would
// not send them, so they are surely a mistake); bytes that cannot stand in a request line
// (controls, space, non-ASCII) are percent-encoded in the target.
ClientResult<ClientUrl> parse_client_url(std::string_view url);

}  // namespace qm::net
