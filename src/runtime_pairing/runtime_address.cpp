#include "runtime_pairing/runtime_address.hpp"

#include "text/unicode.hpp"

namespace qm::runtime_pairing {

bool is_local_network_host(const text::HttpUrl& url) {
  switch (url.host_kind) {
    case text::UrlHostKind::Domain:
      // The parser has lower-cased the domain already.
      return url.host == "localhost";
    case text::UrlHostKind::Ipv4: {
      const std::uint32_t a = url.ipv4;
      const auto in = [a](std::uint32_t network, int prefix) {
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (a & mask) == network;
      };
      return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
             in(0xC0A80000, 16);
    }
    case text::UrlHostKind::Ipv6: {
      const auto& words = url.ipv6;
      bool loopback = words[7] == 1;
      for (std::size_t i = 0; i < 7; ++i) loopback = loopback && words[i] == 0;
      return loopback || (words[0] & 0xFE00) == 0xFC00 || (words[0] & 0xFFC0) == 0xFE80;
    }
  }
  return false;
}

Expected<std::string, std::string> validate_runtime_url(std::string_view text) {
  const auto refused = [] { return Unexpected(std::string(kInvalidRuntimeUrl)); };
  auto parsed = text::parse_http_url(text::trim_white_space(text));
  if (!parsed) return refused();
  const text::HttpUrl& url = *parsed;
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment) return refused();
  if (url.path != "/") return refused();
  if (url.scheme != "https" && !(url.scheme == "http" && is_local_network_host(url))) return refused();
  std::string normalised = url.href();
  while (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
  return normalised;
}

std::string trim_runtime_url(std::string_view text) {
  std::string_view trimmed = text::trim_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace qm::runtime_pairing
