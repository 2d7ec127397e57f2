#pragma once
// Reads a whole file that the service did not make itself (a stored document, the experience
// file) without ever waiting on it.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "expected/expected.hpp"

namespace qm::platform {

// The file's bytes, or the error that stopped the read. The file is opened without waiting, so a
// named pipe or a device put at the path cannot hang the caller: anything but a regular file or a
// folder fails with EINVAL, and a folder fails on its first read with the system's own error.
Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

// Stricter reads for files that hold secrets.
struct RegularFileLimits {
  bool follow_symlink = true;  // false: a symbolic link at the path fails with ELOOP
  bool regular_only = false;   // true: a folder fails with EISDIR before any read
  // A file longer than this fails with EFBIG, also one that grows while it is read.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};
Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                         const RegularFileLimits& limits);

// Writes `bytes` to a file the service makes itself, created or emptied first, then given `mode`
// (whatever the umask). Nothing is renamed: a failure can leave part of the bytes behind.
Expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode = 0600);

}  // namespace qm::platform
