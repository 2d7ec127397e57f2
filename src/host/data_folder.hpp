#pragma once

#include <filesystem>
#include <system_error>

namespace qm::host {

// Creates the data folder and every missing parent; an existing folder is fine. The folder itself
// is created with mode 0700 because it holds the documents and the pairing credential; parents
// get the usual mode. Blocking: run it on the blocking pool. A file standing where a folder should
// be fails with that path's error (EEXIST or ENOTDIR).
std::error_code create_data_folder(const std::filesystem::path& data_dir);

}  // namespace qm::host
