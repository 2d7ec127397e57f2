#include "registry/markup_scanner.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text/unicode.hpp"

namespace qm::registry {
namespace {

constexpr std::string_view kAssetClose = "</Asset>";

// The code point starting at `pos`; invalid UTF-8 gives a negative value and one byte.
UChar32 code_point_at(std::string_view text, std::size_t& pos) {
  UChar32 c;
  auto offset = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(offset);
  return c;
}

// Unicode word characters as regular expressions mean them by \w: letters, marks, decimal digits,
// connector punctuation and the join controls.
bool is_word_character(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    UChar32 c = code_point_at(text, next);
    if (c < 0 || !text::is_white_space(static_cast<char32_t>(c))) break;
    pos = next;
  }
  return pos;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
}

}  // namespace

// `element` is expected to end in a word character, as every element name searched here does.
std::optional<TagSpan> find_start_tag(std::string_view text, std::string_view element, std::size_t from) {
  std::string needle(1, '<');
  needle.append(element);
  std::size_t pos = from;
  for (;;) {
    std::size_t begin = text.find(needle, pos);
    if (begin == std::string_view::npos) return std::nullopt;
    std::size_t after = begin + needle.size();
    std::size_t probe = after;
    if (after < text.size() && is_word_character(code_point_at(text, probe))) {
      pos = begin + 1;
      continue;
    }
    std::size_t close = text.find('>', after);
    if (close == std::string_view::npos) return std::nullopt;  // no later tag can end either
    return TagSpan{begin, close + 1};
  }
}

std::optional<AssetBlock> AssetBlockScanner::next() {
  for (;;) {
    std::optional<TagSpan> tag = find_start_tag(text_, "Asset", position_);
    if (!tag) {
      position_ = text_.size();
      return std::nullopt;
    }
    position_ = tag->end;
    bool self_closing = text_[tag->end - 2] == '/' && tag->end - 2 >= tag->begin + 6;
    if (self_closing) return AssetBlock{tag->begin, tag->end, tag->end, true};
    if (!close_searched_ || (known_close_ != std::string_view::npos && known_close_ < tag->end)) {
      known_close_ = text_.find(kAssetClose, tag->end);
      close_searched_ = true;
    }
    if (known_close_ == std::string_view::npos) continue;  // only self-closing blocks may follow
    position_ = known_close_ + kAssetClose.size();
    return AssetBlock{tag->begin, tag->end, position_, false};
  }
}

TagAttributes parse_tag_attributes(std::string_view tag) {
  TagAttributes attributes;
  std::size_t pos = 0;
  while (pos < tag.size()) {
    if (!is_name_start(tag[pos])) {
      ++pos;
      continue;
    }
    std::size_t name_begin = pos;
    std::size_t name_end = pos;
    while (name_end < tag.size() && is_name_char(tag[name_end])) ++name_end;
    // A match that fails after the name fails for every start inside the same name too, so the
    // search resumes after the name: one pass over the tag.
    pos = name_end;
    std::size_t cursor = skip_white_space(tag, name_end);
    if (cursor >= tag.size() || tag[cursor] != '=') continue;
    cursor = skip_white_space(tag, cursor + 1);
    if (cursor >= tag.size() || tag[cursor] != '"') continue;
    std::size_t value_end = tag.find('"', cursor + 1);
    if (value_end == std::string_view::npos) break;  // no closing quote anywhere: no later match either
    attributes.insert_or_assign(std::string(tag.substr(name_begin, name_end - name_begin)),
                                std::string(tag.substr(cursor + 1, value_end - cursor - 1)));
    pos = value_end + 1;
  }
  return attributes;
}

bool contains_service_marker(std::string_view block, std::string_view service) {
  std::string marker = "Name=\"";
  marker.append(service);
  marker += '"';
  return block.find(marker) != std::string_view::npos;
}

}  // namespace qm::registry
