#pragma once
// Blocking whole-file reads for the start-up scan, failing with the operating system's error
// text ("No such file or directory (os error 2)").

#include <cstdint>
#include <filesystem>
#include <string>

#include "expected/expected.hpp"

namespace qm::asset_server {

Expected<std::string, std::string> read_file_bytes(const std::filesystem::path& file);

// SHA-256 of the whole content, read in bounded chunks so a large model never sits in memory.
Expected<std::string, std::string> hash_file_sha256(const std::filesystem::path& file);

// The error text of the current errno.
std::string last_os_error_text();

}  // namespace qm::asset_server
