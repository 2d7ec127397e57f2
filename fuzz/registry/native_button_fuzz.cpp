// The button parser and the markup scanner end on any text, and what they report holds together.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/markup_scanner.hpp"
#include "registry/parser/native_button.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qm::registry::parse_ifx_native_buttons(text);
  if (parsed) {
    for (std::size_t i = 0; i < parsed->buttons.size(); ++i) {
      if (parsed->buttons[i].ordinal != i || parsed->buttons[i].name.empty()) __builtin_trap();
    }
    if (parsed->source_sha256.size() != 64) __builtin_trap();
  } else {
    (void)parsed.error().message();
    (void)parsed.error().debug();
  }

  qm::registry::AssetBlockScanner scanner(text);
  std::size_t last_end = 0;
  while (auto block = scanner.next()) {
    if (block->begin < last_end || block->end > size || block->start_tag_end > block->end) __builtin_trap();
    last_end = block->end;
    (void)qm::registry::parse_tag_attributes(block->start_tag(text));
  }
  return 0;
}
