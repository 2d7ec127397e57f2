#include "http/admin_credentials.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

namespace qm::http {
namespace {

constexpr std::string_view kAdminPrefix = "/admin/";
constexpr std::string_view kApiAdminPrefix = "/api/admin/";

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_loopback_peer(const net::PeerAddress& peer) { return peer.is_loopback(); }

bool is_loopback_peer(const std::optional<net::PeerAddress>& peer) { return peer && is_loopback_peer(*peer); }

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_state_changing(net::Method method) {
  return method == net::Method::Post || method == net::Method::Put || method == net::Method::Patch ||
         method == net::Method::Delete;
}

bool is_admin_path(std::string_view path) {
  return path.starts_with(kAdminPrefix) || path.starts_with(kApiAdminPrefix);
}

bool is_allowed_origin(const net::Headers& headers, const AllowedOrigins& origins) {
  const std::string* origin = headers.find("origin");
  return origin != nullptr && !origin->empty() && is_visible_header_value(*origin) &&
         origins.contains(*origin);
}

bool origin_allowed(const net::Headers& headers, const AllowedOrigins& origins) {
  return !headers.contains("origin") || is_allowed_origin(headers, origins);
}

bool native_token_matches(const net::Headers& headers, const std::optional<std::string>& native_token) {
  if (!native_token || native_token->empty()) return false;
  const std::string* presented = headers.find(kNativeTokenHeader);
  if (presented == nullptr || presented->empty() || !is_visible_header_value(*presented)) return false;
  return constant_time_equals(*presented, *native_token);
}

std::optional<std::string> admin_session_cookie(const net::Headers& headers) {
  const std::string* cookie = headers.find("cookie");
  if (cookie == nullptr || !is_visible_header_value(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = trim_blanks(rest.substr(0, semicolon));
    if (piece.starts_with(kAdminSessionCookie) && piece.substr(kAdminSessionCookie.size()).starts_with('=')) {
      return std::string(piece.substr(kAdminSessionCookie.size() + 1));
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

}  // namespace qm::http
