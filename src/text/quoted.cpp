#include "text/quoted.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace qm::text {

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buffer[16];
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < size) {
    const std::int32_t start = index;
    UChar32 code_point = 0;
    U8_NEXT(bytes, index, size, code_point);
    if (code_point < 0) {
      for (std::int32_t i = start; i < index; ++i) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(bytes[i]));
        out += buffer;
      }
      continue;
    }
    switch (code_point) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // Control characters: C0, DEL and C1.
        if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
          out += buffer;
        } else {
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qm::text
