#pragma once
// Eight bytes at a time, for the reader's and writer's long runs of plain bytes (indentation,
// string text). Internal to the JSON kit.

#include <cstdint>
#include <cstring>

namespace qm::json::byte_runs {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether any byte of the word equals c.
constexpr bool has_byte(std::uint64_t word, unsigned char c) {
  const std::uint64_t v = word ^ (kEveryByte * c);
  return ((v - kEveryByte) & ~v & kHighBits) != 0;
}

// Whether any byte of the word is below U+0020, the quote or the backslash: what a JSON string
// cannot hold as it stands.
constexpr bool has_string_special(std::uint64_t word) {
  const bool below_space = ((word - kEveryByte * 0x20) & ~word & kHighBits) != 0;
  return below_space || has_byte(word, '"') || has_byte(word, '\\');
}

}  // namespace qm::json::byte_runs
