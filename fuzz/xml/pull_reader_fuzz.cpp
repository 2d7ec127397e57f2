// Any input ends in events or an error: no crash, no hang, no unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xml/attributes.hpp"
#include "xml/pull_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::xml::PullReader reader(text);
  for (;;) {
    auto event = reader.next();
    if (!event) {
      if (event.error().offset > size) __builtin_trap();
      (void)event.error().to_string();
      break;
    }
    if (event->kind == qm::xml::EventKind::EndOfInput) break;
    if (event->kind == qm::xml::EventKind::Start || event->kind == qm::xml::EventKind::Empty) {
      for (const auto& attribute : qm::xml::read_attributes(event->body)) (void)attribute;
    }
  }
  (void)qm::xml::resolve_references(text);
  return 0;
}
