// Request paths come straight from the network; the normalized form must never hold what the
// lookup relies on being gone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "asset_server/request_path.hpp"
#include "text/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto path = qm::asset_server::normalize_asset_request_path(input);
  if (!path) return 0;
  if (!path->starts_with('/') || path->starts_with("//")) std::abort();
  if (!qm::text::is_valid_utf8(*path)) std::abort();
  for (char c : *path) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || b < 0x20 || b == 0x7F) std::abort();
  }
  return 0;
}
