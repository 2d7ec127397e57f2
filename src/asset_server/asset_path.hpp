#pragma once
// The small path operations the catalogue, the request handler and the manifest share.
//
//   make_asset_url_path("\\legacy\\duck.glb")          -> "/legacy/duck.glb"
//   lowercase_path_extension("/a/Model.GLB")            -> "glb"
//   encode_asset_url_path("/assets/My Model #1.glb")    -> "/assets/My%20Model%20%231.glb"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::asset_server {

// Backslashes become '/', leading '/' are removed and one '/' is put in front ("" gives "/").
std::string make_asset_url_path(std::string_view text);

// The text after the last '.' of the file name, ASCII lower-cased; empty when there is no file
// name, the name is "..", has no '.', or begins with its only '.'.
std::string lowercase_path_extension(const std::filesystem::path& path);

// The path as text, invalid UTF-8 shown as U+FFFD.
std::string convert_path_to_string(const std::filesystem::path& path);

// A URL path as it goes into a URL: every byte except ASCII letters, digits, '-', '.', '_', '~'
// and '/' percent-encoded, so a file name with ' ', '#', '?' or '%' still names that file once
// the server decodes the request.
std::string encode_asset_url_path(std::string_view path);

// Whether `path` lies inside `root`, comparing whole components (/a does not contain /ab). Both
// are expected to be canonical.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qm::asset_server
