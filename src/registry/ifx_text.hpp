#pragma once
// Bytes of an experience file to UTF-8 text and back. The encoding found when reading is kept so
// the file is written back with the same marker (or none) and byte order, which the experience's
// own tools expect.
//
//   auto decoded = decode_ifx_text(bytes);            // Expected<DecodedIfx, IfxDecodeError>
//   std::string back = encode_ifx_text(decoded->text, decoded->encoding);   // == bytes

#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "registry/ifx_error.hpp"

namespace qm::registry {

enum class IfxEncoding { Utf8, Utf8Bom, Utf16Le, Utf16LeBom, Utf16Be, Utf16BeBom };

std::string_view debug(IfxEncoding encoding);

struct DecodedIfx {
  std::string text;  // UTF-8, never holding the byte-order mark that was recognised
  IfxEncoding encoding = IfxEncoding::Utf8;
};

// Recognises the encoding from the first bytes (EF BB BF, FF FE, FE FF, then a "<" in UTF-16 LE
// or BE without marker, else UTF-8) and decodes; fails only for the three IfxDecodeError reasons.
Expected<DecodedIfx, IfxDecodeError> decode_ifx_text(std::string_view bytes);

// Strict UTF-8 validation of `bytes`, tagged with `encoding` (Utf8 or Utf8Bom). Fails with Unsupported.
Expected<DecodedIfx, IfxDecodeError> decode_ifx_utf8(std::string_view bytes, IfxEncoding encoding);

// UTF-16 in the given byte order to UTF-8, tagged with `encoding`. Fails with OddUtf16Length or
// InvalidUtf16 (an unpaired surrogate).
Expected<DecodedIfx, IfxDecodeError> decode_ifx_utf16(std::string_view bytes, bool little_endian,
                                                      IfxEncoding encoding);

// The bytes of `text` in `encoding`, marker included where the encoding has one.
std::string encode_ifx_text(std::string_view text, IfxEncoding encoding);

// `text` as UTF-16 code units, two bytes each in the given order, after FF FE / FE FF when asked.
// Invalid UTF-8 in `text` (never produced by decoding) is written as U+FFFD.
std::string encode_utf16_bytes(std::string_view text, bool little_endian, bool with_marker);

}  // namespace qm::registry
