#pragma once

#include <string>
#include <string_view>

namespace qm::text {

// 0 to 15 for an ASCII hexadecimal digit of either case, -1 for any other character.
int hex_digit_value(char c);

// Each "%" followed by two hexadecimal digits becomes that byte; every other character, a lone
// "%" or one with bad digits included, stays as it is (a "+" becomes a space where plus_is_space,
// as in form-encoded queries). The result may hold any byte.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as "%" and two
// upper-case hexadecimal digits: a text that can stand as one URL path segment or query value.
std::string percent_encode_unreserved(std::string_view text);

}  // namespace qm::text
