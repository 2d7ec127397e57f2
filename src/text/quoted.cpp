#include "text/quoted.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace qm::text {
namespace {

// The two forms share the walk and the backslash escapes; they differ in which characters they
// show by code point, how they show NUL and how they show a byte that is not UTF-8.
struct QuoteRules {
  bool (*shown_by_code_point)(UChar32 c);
  const char* nul;  // the escape for U+0000, or null to show it by code point
  bool bad_byte_as_hex;
};

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters a reader could not see or tell apart.
bool is_hard_to_see(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

void append_code_point(std::string& out, UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

std::string quote(std::string_view text, const QuoteRules& rules) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < size) {
    const std::int32_t start = index;
    UChar32 c = 0;
    U8_NEXT(bytes, index, size, c);
    if (c < 0) {
      if (!rules.bad_byte_as_hex) {
        append_code_point(out, 0xFFFD);
        continue;
      }
      char buffer[8];
      for (std::int32_t i = start; i < index; ++i) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(bytes[i]));
        out += buffer;
      }
      continue;
    }
    switch (c) {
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
        if (c == 0 && rules.nul != nullptr) {
          out += rules.nul;
        } else if (rules.shown_by_code_point(c)) {
          append_code_point(out, c);
        } else {
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  static constexpr QuoteRules kRules{is_control, nullptr, true};
  return quote(text, kRules);
}

std::string debug_quoted(std::string_view text) {
  // Texts here come from the JSON reader and are valid UTF-8; a stray byte shows as U+FFFD.
  static constexpr QuoteRules kRules{is_hard_to_see, "\\0", false};
  return quote(text, kRules);
}

}  // namespace qm::text
