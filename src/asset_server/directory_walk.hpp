#pragma once
// The recursive walk that finds models and DOC wrappers. It follows links, but never out of the
// root it works for and never around a cycle of links.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "asset_server/asset_server_error.hpp"
#include "expected/expected.hpp"

namespace qm::asset_server {

// Every file under `folder` (any depth) whose extension equals `extension` without regard to
// ASCII case, sorted by path component by component. Entries whose real location lies outside
// `root`, and entries that are neither folders nor regular files, are left out. Fails with
// FolderUnreadable when a folder cannot be listed, FileUnreadable when an entry cannot be read.
Expected<std::vector<std::filesystem::path>, AssetServerError> list_files_with_extension(
    const std::filesystem::path& folder, std::string_view extension, const std::filesystem::path& root);

// The name test of the walk: not "..", a '.' that is not the first character, and the text after
// the last '.' equal to `extension` without regard to ASCII case.
bool file_name_has_extension(std::string_view name, std::string_view extension);

}  // namespace qm::asset_server
