// Reads arbitrary bytes as a button event, as any peer may post it. An event that reads must give a
// canonical text that reads back as the same event, and pass through the guard twice as new, then
// replay; nothing may crash on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input/input_guard.hpp"
#include "json/record.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = qm::json::from_text<qm::input::InputEvent>(text);
  if (!event) return 0;
  const std::string canonical = qm::input::input_event_canonical_json(*event);
  auto again = qm::json::from_text<qm::input::InputEvent>(canonical);
  check(again.has_value());
  check(qm::input::input_event_fingerprint(*again) == qm::input::input_event_fingerprint(*event));
  qm::input::InputEventGuard guard;
  const auto now = std::chrono::steady_clock::time_point{};
  auto first = qm::input::check_input_event_guard(guard, *event, now);
  check(first.has_value() && !*first);
  auto second = qm::input::check_input_event_guard(guard, *again, now);
  check(second.has_value() && *second);
  return 0;
}
