// The admin gate's reading of attacker-controlled headers: Origin, the native token, the session
// cookie (possibly sent twice) and the path.
// Input: origin, native token, cookie, second cookie and path, separated by NUL bytes (a missing
// part is an absent header or an empty path).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/admin_credentials.hpp"
#include "nul_fields.hpp"

namespace {

constexpr std::string_view kConfiguredToken = "3f7c0a9e5b2d4c18a6e1f0b9d8c7a6e5";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts =
      qm::fuzz::nul_fields(std::string_view(reinterpret_cast<const char*>(data), size), 5);

  qm::net::Headers headers;
  const char* const names[] = {"origin", qm::http::kNativeTokenHeader.data(), "cookie", "cookie"};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) headers.add(names[i], std::string(parts[i]));
  const std::string_view path = parts.back();

  const qm::http::AllowedOrigins origins(8765);
  const bool allowed = qm::http::is_allowed_origin(headers, origins);
  if (allowed && !qm::http::origin_allowed(headers, origins)) __builtin_trap();
  (void)qm::http::is_admin_path(path);

  // A token is accepted only when it is exactly the configured one.
  const std::optional<std::string> token{std::string(kConfiguredToken)};
  if (qm::http::native_token_matches(headers, token)) {
    const std::string* presented = headers.find(qm::http::kNativeTokenHeader);
    if (presented == nullptr || *presented != kConfiguredToken) __builtin_trap();
  }
  if (qm::http::native_token_matches(headers, std::nullopt)) __builtin_trap();
  if (qm::http::native_token_matches(headers, std::string())) __builtin_trap();

  // The session id comes out of the first Cookie header and carries nothing a header could not.
  if (const auto session = qm::http::admin_session_cookie(headers)) {
    const std::string* cookie = headers.find("cookie");
    if (cookie == nullptr || cookie->find(*session) == std::string::npos) __builtin_trap();
    if (!qm::http::is_visible_header_value(*session)) __builtin_trap();
  }
  return 0;
}
