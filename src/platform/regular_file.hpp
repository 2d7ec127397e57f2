#pragma once
// Reads a whole file that the service did not make itself (a stored document, the experience
// file) without ever waiting on it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "expected/expected.hpp"

namespace qm::platform {

// The file's bytes, or the error that stopped the read. The file is opened without waiting, so a
// named pipe or a device put at the path cannot hang the caller: anything but a regular file or a
// folder fails with EINVAL, and a folder fails on its first read with the system's own error.
Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

// The same, for files that must stay small: a file whose size (fstat) is above `max_bytes`, or that
// grows past it while being read, fails with EFBIG; never more than max_bytes + 1 bytes are read.
Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes);

}  // namespace qm::platform
