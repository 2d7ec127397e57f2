#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"

namespace qm::text {

enum class UrlHostKind { Domain, Ipv4, Ipv6 };

// An absolute http or https URL as the WHATWG URL Standard parses it without a base.
struct HttpUrl {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded as serialised; may be empty
  std::string password;  // percent-encoded as serialised; may be empty
  UrlHostKind host_kind = UrlHostKind::Domain;
  std::string host;                     // ASCII domain, dotted IPv4, or IPv6 in brackets
  std::uint32_t ipv4 = 0;               // set when host_kind is Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // set when host_kind is Ipv6
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  std::string path;                     // begins with "/", dot segments resolved
  std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;  // without "#"; present (maybe empty) when "#" was given

  // The Standard's serialisation (href).
  std::string href() const;
};

// Parses text as an absolute URL (leading and trailing C0 controls and spaces stripped, tabs and
// newlines removed, scheme lower-cased, hosts through IDNA). Fails for a text that is not a URL
// and for a URL whose scheme is not http or https.
qm::Expected<HttpUrl, std::string> parse_http_url(std::string_view text);

// Resolves a reference (an HTTP Location, a link) against `base` as the Standard parses a URL with
// a base: an absolute http(s) URL replaces it, "//host/x" keeps its scheme, "/x" its authority,
// "x" and "../x" its directory, "?q" its path, "#f" its path and query. The same cleaning and the
// same refusals as parse_http_url.
qm::Expected<HttpUrl, std::string> resolve_http_url(const HttpUrl& base, std::string_view reference);

}  // namespace qm::text
