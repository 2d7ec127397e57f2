/*
 * Converts experience-file bytes to UTF-8 text and back. decode_ifx_text picks an encoding from
 * the leading bytes and hands off to one of two decoders: decode_ifx_utf8 only validates and
 * copies, while decode_ifx_utf16 converts code units and pairs surrogates. The chosen IfxEncoding
 * travels with the text, and encode_ifx_text dispatches on it to either copy the text or re-encode
 * each code point through encode_utf16_bytes. read_utf8 is shared by UTF-8 validation and UTF-16
 * encoding.
 */
#include "registry/ifx_text.hpp"

#include <cstdint>

namespace qm::registry {
namespace {

constexpr std::string_view kUtf8Marker = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMarker = "\xFF\xFE";
constexpr std::string_view kUtf16BeMarker = "\xFE\xFF";

struct CodePoint {
  char32_t value;
  std::size_t length;  // 0 when the bytes at the position are not valid UTF-8
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
CodePoint read_utf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t value;
  // Narrowing the second byte's range for leads 0xE0, 0xED, 0xF0 and 0xF4 is what rejects overlong
  // forms, surrogates and values above U+10FFFF; e.g. E0 80 80 would encode 0 in three bytes and
  // fails because 0x80 is below 0xA0.
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte starts) and 0xF5 upward never
    // start a valid sequence.
    return {0, 0};
  }
  // A sequence cut off by the end of the text counts as invalid, so nothing past the end is read.
  if (text.size() - pos < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t next = byte(pos + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {0, 0};
    // E.g. C3 A9: value starts at 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Callers here pass at most U+10FFFF, built from paired surrogates, so the lead byte stays at
    // or below 0xF4.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_unit(std::string& out, std::uint16_t unit, bool little_endian) {
  char low = static_cast<char>(unit & 0xFF);
  char high = static_cast<char>(unit >> 8);
  if (little_endian) {
    out += low;
    out += high;
  } else {
    out += high;
    out += low;
  }
}

}  // namespace

std::string_view debug(IfxEncoding encoding) {
  switch (encoding) {
    case IfxEncoding::Utf8:
      return "Utf8";
    case IfxEncoding::Utf8Bom:
      return "Utf8Bom";
    case IfxEncoding::Utf16Le:
      return "Utf16Le";
    case IfxEncoding::Utf16LeBom:
      return "Utf16LeBom";
    case IfxEncoding::Utf16Be:
      return "Utf16Be";
    case IfxEncoding::Utf16BeBom:
      return "Utf16BeBom";
  }
  return {};
}

Expected<DecodedIfx, IfxDecodeError> decode_ifx_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with(kUtf8Marker)) {
    return decode_ifx_utf8(bytes.substr(3), IfxEncoding::Utf8Bom);
  }
  if (bytes.size() >= 2) {
    std::string_view first_two = bytes.substr(0, 2);
    // The marker bytes are cut off before decoding so they never reach the text; the Bom tag
    // remembers them for writing back.
    if (first_two == kUtf16LeMarker) return decode_ifx_utf16(bytes.substr(2), true, IfxEncoding::Utf16LeBom);
    if (first_two == kUtf16BeMarker) return decode_ifx_utf16(bytes.substr(2), false, IfxEncoding::Utf16BeBom);
    // Without a marker, UTF-16 is recognised only by a "<" as the first character.
    if (first_two == std::string_view("<\0", 2)) return decode_ifx_utf16(bytes, true, IfxEncoding::Utf16Le);
    if (first_two == std::string_view("\0<", 2)) return decode_ifx_utf16(bytes, false, IfxEncoding::Utf16Be);
  }
  // Anything else, including empty or one-byte input, is taken as UTF-8 without a marker.
  return decode_ifx_utf8(bytes, IfxEncoding::Utf8);
}

Expected<DecodedIfx, IfxDecodeError> decode_ifx_utf8(std::string_view bytes, IfxEncoding encoding) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    CodePoint c = read_utf8(bytes, pos);
    // Validation only: the first invalid sequence fails the whole file, and valid bytes are copied
    // unchanged.
    if (c.length == 0) return Unexpected(IfxDecodeError::Unsupported);
    pos += c.length;
  }
  return DecodedIfx{std::string(bytes), encoding};
}

Expected<DecodedIfx, IfxDecodeError> decode_ifx_utf16(std::string_view bytes, bool little_endian,
                                                      IfxEncoding encoding) {
  // Checked before any unit is read, so unit_at never indexes past the end.
  if (bytes.size() % 2 != 0) return Unexpected(IfxDecodeError::OddUtf16Length);
  auto unit_at = [&](std::size_t index) {
    auto first = static_cast<std::uint8_t>(bytes[2 * index]);
    auto second = static_cast<std::uint8_t>(bytes[2 * index + 1]);
    return static_cast<std::uint16_t>(little_endian ? (second << 8) | first : (first << 8) | second);
  };
  std::size_t units = bytes.size() / 2;
  std::string text;
  // One byte per unit is exact for ASCII-only text; longer characters grow the string.
  text.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint16_t unit = unit_at(i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(text, unit);
      continue;
    }
    // A low surrogate first, or a high surrogate as the last unit, cannot form a pair.
    if (unit >= 0xDC00 || i + 1 == units) return Unexpected(IfxDecodeError::InvalidUtf16);
    std::uint16_t low = unit_at(i + 1);
    if (low < 0xDC00 || low > 0xDFFF) return Unexpected(IfxDecodeError::InvalidUtf16);
    // E.g. D83D DE00: 0x10000 + ((0x3D << 10) | 0x200) gives 0x1F600.
    append_utf8(text, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (low - 0xDC00)));
    // Skips the low surrogate already consumed by the pair.
    ++i;
  }
  return DecodedIfx{std::move(text), encoding};
}

std::string encode_utf16_bytes(std::string_view text, bool little_endian, bool with_marker) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  // 0xFEFF written in the chosen byte order yields FF FE or FE FF, the markers decode_ifx_text
  // recognises.
  if (with_marker) append_unit(out, 0xFEFF, little_endian);
  for (std::size_t pos = 0; pos < text.size();) {
    CodePoint c = read_utf8(text, pos);
    // One replacement code point per bad byte keeps the loop advancing.
    if (c.length == 0) c = {0xFFFD, 1};
    pos += c.length;
    if (c.value < 0x10000) {
      append_unit(out, static_cast<std::uint16_t>(c.value), little_endian);
    } else {
      char32_t offset = c.value - 0x10000;
      // Code points above U+FFFF split into a high and a low surrogate, the inverse of the pairing
      // in decode_ifx_utf16.
      append_unit(out, static_cast<std::uint16_t>(0xD800 + (offset >> 10)), little_endian);
      append_unit(out, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)), little_endian);
    }
  }
  return out;
}

std::string encode_ifx_text(std::string_view text, IfxEncoding encoding) {
  switch (encoding) {
    case IfxEncoding::Utf8:
      return std::string(text);
    case IfxEncoding::Utf8Bom:
      return std::string(kUtf8Marker) + std::string(text);
    case IfxEncoding::Utf16Le:
      return encode_utf16_bytes(text, true, false);
    case IfxEncoding::Utf16LeBom:
      return encode_utf16_bytes(text, true, true);
    case IfxEncoding::Utf16Be:
      return encode_utf16_bytes(text, false, false);
    case IfxEncoding::Utf16BeBom:
      return encode_utf16_bytes(text, false, true);
  }
  // Only for a value outside the enumerators; the text is then returned as plain UTF-8.
  return std::string(text);
}

}  // namespace qm::registry
