// Request paths come straight from the network; the normalized form must never hold what the
// lookup relies on being gone, and the lookup must see the control characters it refuses.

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
  // Control characters may stay (a catalogue file may be named with one), but the folder lookup's
  // test must then see them.
  bool control = false;
  for (char c : *path) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') std::abort();
    if (b < 0x20 || b == 0x7F) control = true;
  }
  if (control && !qm::asset_server::holds_control_character(*path)) std::abort();
  return 0;
}
