#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qm::text::test {

// Shows a test input in the test's name: bytes that would trouble a test filter or a
// terminal are written as \xHH.
inline std::string printable(std::string_view text) {
  if (text.empty()) return "(empty)";
  constexpr std::string_view kKept = "-_.:/@?=+%,{}()!~*'<>^|&";
  std::string out;
  char buffer[8];
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric =
        (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    if (alphanumeric || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(byte));
      out += buffer;
    }
  }
  return out;
}

}  // namespace qm::text::test
