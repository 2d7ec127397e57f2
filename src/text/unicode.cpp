#include "text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

namespace qm::text {

namespace {

// Walks the text one character at a time; a bad byte sequence is one non-white-space unit.
struct Cursor {
  std::string_view text;
  std::int32_t index = 0;

  bool at_end() const { return index >= static_cast<std::int32_t>(text.size()); }

  // Advances over one character and tells whether it was white space.
  bool next_is_white_space() {
    UChar32 code_point = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index, static_cast<std::int32_t>(text.size()),
            code_point);
    return code_point >= 0 && is_white_space(static_cast<char32_t>(code_point));
  }
};

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

bool is_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  Cursor cursor{text};
  std::size_t begin = text.size();
  std::size_t end = 0;
  while (!cursor.at_end()) {
    const auto start = static_cast<std::size_t>(cursor.index);
    if (!cursor.next_is_white_space()) {
      if (begin == text.size()) begin = start;
      end = static_cast<std::size_t>(cursor.index);
    }
  }
  if (begin >= end) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  Cursor cursor{text};
  std::size_t word_start = 0;
  bool in_word = false;
  while (!cursor.at_end()) {
    const auto start = static_cast<std::size_t>(cursor.index);
    if (cursor.next_is_white_space()) {
      if (in_word) words.push_back(text.substr(word_start, start - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = start;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString unicode = from_utf8(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode NFC data is unavailable");
  const icu::UnicodeString normalized = nfc->normalize(from_utf8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode NFC normalisation failed");
  return to_utf8(normalized);
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < size) {
    UChar32 code_point = 0;
    U8_NEXT(bytes, index, size, code_point);
    if (code_point < 0) return false;
  }
  return true;
}

std::vector<char32_t> code_points(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::vector<char32_t> out;
  std::int32_t index = 0;
  while (index < size) {
    UChar32 code_point = 0;
    U8_NEXT(bytes, index, size, code_point);
    out.push_back(code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(code_point));
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = U'\uFFFD';
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(code_point));
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::string to_well_formed_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  std::int32_t index = 0;
  while (index < size) {
    const std::int32_t start = index;
    UChar32 code_point = 0;
    U8_NEXT(bytes, index, size, code_point);
    if (code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
    }
  }
  return out;
}

}  // namespace qm::text
