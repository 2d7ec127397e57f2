#pragma once
// Request paths of the asset listener, decoded once and reduced to one canonical spelling.
//
//   normalize_asset_request_path("/%5CDuck%20Model.glb")  -> "/Duck Model.glb"
//   normalize_asset_request_path("///")                   -> "/manifest.json"
//   normalize_asset_request_path("/%FF")                  -> none (not UTF-8)

#include <optional>
#include <string>
#include <string_view>

namespace qm::asset_server {

// Keeps what precedes the first '?', percent-decodes ('%' without two hex digits stays, '+'
// stays), turns '\' into '/', trims Unicode white space, strips leading '/' and puts one back; empty
// gives "/manifest.json". None when the decoded bytes are not strict UTF-8. Control characters are
// kept: a catalogue file may be named with one.
std::optional<std::string> normalize_asset_request_path(std::string_view path);

// Whether `text` holds a C0 control, DEL or a C1 control (U+0080 to U+009F, two bytes in UTF-8).
bool holds_control_character(std::string_view text);

}  // namespace qm::asset_server
