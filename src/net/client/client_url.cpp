#include "net/client/client_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qm::net {
namespace {

ClientError invalid(std::string_view url, std::string_view why) {
  return {ClientErrorKind::InvalidUrl,
          "invalid URL \"" + std::string(url.substr(0, 200)) + "\": " + std::string(why)};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// A request line holds no controls, spaces or raw non-ASCII bytes.
std::string encode_target(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

ClientResult<ClientUrl> parse_client_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Unexpected(invalid(url, "not an absolute URL"));
  const std::string scheme = lower(url.substr(0, scheme_end));
  ClientUrl out;
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return Unexpected(invalid(url, "scheme must be http or https"));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return Unexpected(invalid(url, "credentials are not allowed"));

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Unexpected(invalid(url, "unterminated IPv6 address"));
    const std::string address(authority.substr(1, close - 1));
    in6_addr parsed{};
    // inet_pton reads up to the first NUL, so a NUL would let any bytes after it into the Host header.
    if (address.find('\0') != std::string::npos || inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
      return Unexpected(invalid(url, "invalid IPv6 address"));
    out.host = lower(address);
    out.host_is_ip = true;
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return Unexpected(invalid(url, "unexpected text after the IPv6 address"));
      port_text = tail.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (host.empty()) return Unexpected(invalid(url, "missing host"));
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return is_name_char(static_cast<unsigned char>(c)); }))
      return Unexpected(invalid(url, "invalid host"));
    out.host = lower(host);
    in_addr parsed{};
    out.host_is_ip = inet_pton(AF_INET, out.host.c_str(), &parsed) == 1;
  }

  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return Unexpected(invalid(url, "invalid port"));
    out.port = static_cast<std::uint16_t>(value);
  }

  after = after.substr(0, after.find('#'));
  if (after.empty() || after.front() == '?') {
    out.target = "/" + encode_target(after);
  } else {
    out.target = encode_target(after);
  }

  out.host_header = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);
  return out;
}

}  // namespace qm::net
