#pragma once

#include <string>
#include <string_view>

namespace qm::text {

// The text between double quotes as error lines show it: backslash, double quote, tab, carriage
// return and line feed as backslash escapes, other control characters as \u{hex}, so a
// multi-line text stays on one line. A byte that is not valid UTF-8 shows as \xHH.
std::string quoted_text(std::string_view text);

// The stricter form for texts an author must be able to tell apart: \" \\ \t \r \n \0 escaped;
// control, format, private-use, unassigned, separator (other than the blank) and
// grapheme-extending characters as \u{hex}; a byte that is not valid UTF-8 as \u{fffd};
// everything else unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace qm::text
