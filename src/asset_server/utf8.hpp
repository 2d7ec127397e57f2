#pragma once
// UTF-8 checks for text that comes from request paths and file names: strict (no overlong forms,
// no surrogates, nothing above U+10FFFF), so a path cannot smuggle '/' or '.' past the checks in
// a second spelling.

#include <string>
#include <string_view>

namespace qm::asset_server {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace qm::asset_server
