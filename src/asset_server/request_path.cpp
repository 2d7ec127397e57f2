#include "asset_server/request_path.hpp"

#include "text/percent_decoding.hpp"
#include "text/unicode.hpp"

namespace qm::asset_server {

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::string> normalize_asset_request_path(std::string_view path) {
  // The query is cut before decoding, so "%3F" stays part of a file name and the manifest's
  // encoded URL of a name holding '?' still reaches that file.
  path = path.substr(0, path.find('?'));
  std::string decoded = text::percent_decode(path);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  for (char& c : decoded) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = text::trim_white_space(decoded);
  const std::size_t first = rest.find_first_not_of('/');
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
  if (rest.empty()) return std::string("/manifest.json");
  std::string normalized;
  normalized.reserve(rest.size() + 1);
  normalized += '/';
  normalized += rest;
  return normalized;
}

}  // namespace qm::asset_server
