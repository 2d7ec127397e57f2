#pragma once
// The single byte range of a `range` header. Anything unusable means "send the whole file":
// this server never answers 416.
//
//   parse_byte_range("bytes=0-99", 1000)  -> {0, 99}
//   parse_byte_range("bytes=-100", 1000)  -> {900, 999}
//   parse_byte_range("bytes=5-4", 1000)   -> none

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::asset_server {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

std::optional<ByteRange> parse_byte_range(std::string_view header_value, std::uint64_t file_length);

}  // namespace qm::asset_server
