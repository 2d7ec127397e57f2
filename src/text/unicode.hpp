#pragma once

#include <string>
#include <string_view>
#include <vector>

// Texts are UTF-8. A byte sequence that is not valid UTF-8 counts as one non-white-space
// character per bad byte here, and becomes U+FFFD where a text is rewritten.
namespace qm::text {

// The Unicode White_Space property (U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point);

// Removes leading and trailing White_Space characters; the inside is untouched.
std::string_view trim_white_space(std::string_view text);

// True when nothing remains after trimming.
bool is_blank(std::string_view text);

// The words between runs of White_Space characters, in order (no empty ones).
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-case mapping, independent of any locale (one character may become two).
std::string to_lower_full(std::string_view text);

// Unicode Normalization Form C.
std::string to_nfc(std::string_view text);

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing past
// U+10FFFF (so a second spelling of '/' or '.' never passes as text).
bool is_valid_utf8(std::string_view text);

// The code points of the text, each ill-formed byte sequence standing as U+FFFD (one per maximal
// ill-formed part).
std::vector<char32_t> code_points(std::string_view text);

// Appends one code point as UTF-8 (1 to 4 bytes); a surrogate or a value past U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The text with each ill-formed byte sequence replaced by U+FFFD (one per maximal ill-formed
// part); valid UTF-8 is unchanged.
std::string to_well_formed_utf8(std::string_view text);

}  // namespace qm::text
