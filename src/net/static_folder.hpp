#pragma once
// Serves a folder's files below a mount prefix: GET and HEAD, content type by extension, a
// directory's index.html for the directory, 404 for what is not there, 405 for other methods.
// A path that would lead out of the folder (a ".." segment, a link pointing outside) is not
// served. Files are streamed in 64 KiB pieces, never read whole.
//
//   router.mount("/authoring", static_folder_handler("/opt/app/authoring", "/authoring"));

#include <filesystem>
#include <string>
#include <string_view>

#include "net/handler.hpp"

namespace qm::net {

Handler static_folder_handler(std::filesystem::path root, std::string mount_prefix);

// Content type by file extension (ASCII letter case ignored); "application/octet-stream" otherwise.
std::string_view static_content_type(const std::filesystem::path& file);

}  // namespace qm::net
