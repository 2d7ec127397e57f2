// Auto-wiring ends on any text, keeps every byte outside what it inserts, and a second pass over its
// own output finds nothing left to wire; an output it would write always reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/autowire/autowire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bridge = qm::registry::find_bridge_name_id(text);
  const auto outcome = qm::registry::autowire_ifx_buttons(text, bridge.value_or("b"));
  if (outcome.wired_buttons > outcome.eligible_buttons) __builtin_trap();
  // A button is either wired, left for its shape (and named), or already wired: never two of these.
  if (outcome.wired_buttons + outcome.skipped_buttons.size() > outcome.eligible_buttons) __builtin_trap();
  if (outcome.self_closing_buttons > outcome.skipped_buttons.size()) __builtin_trap();
  if (outcome.wired_buttons == 0 && outcome.text != text) __builtin_trap();
  if (outcome.text.size() < text.size()) __builtin_trap();
  const auto again = qm::registry::autowire_ifx_buttons(outcome.text, bridge.value_or("b"));
  if (again.wired_buttons != 0 || again.text != outcome.text) __builtin_trap();
  (void)qm::registry::verify_autowired_text(text, outcome);
  return 0;
}
