#include "asset_server/byte_range.hpp"

namespace qm::asset_server {

namespace {

// Digits with at most one leading '+', fitting 64 bits unsigned.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool printable_or_tab(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header_value, std::uint64_t file_length) {
  if (header_value.empty() || !printable_or_tab(header_value)) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (!header_value.starts_with(kUnit)) return std::nullopt;
  const std::string_view ranges = header_value.substr(kUnit.size());
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_number(ranges.substr(0, dash));
  const auto end = parse_number(ranges.substr(dash + 1));
  if (start && end) {
    if (*start <= *end && *end < file_length) return ByteRange{*start, *end};
    return std::nullopt;
  }
  if (start) {
    // An open end, and also the first of several ranges ("0-9,20-29" leaves "9,20-29").
    if (*start < file_length) return ByteRange{*start, file_length - 1};
    return std::nullopt;
  }
  if (end) {
    if (*end >= 1 && *end <= file_length) return ByteRange{file_length - *end, file_length - 1};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qm::asset_server
