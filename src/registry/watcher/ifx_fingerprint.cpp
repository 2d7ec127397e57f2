#include "registry/watcher/ifx_fingerprint.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qm::registry {

Expected<IfxFingerprint, std::error_code> read_ifx_fingerprint(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Unexpected(std::error_code(errno, std::generic_category()));
  IfxFingerprint fingerprint;
  fingerprint.length = static_cast<std::uint64_t>(info.st_size);
  fingerprint.modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return fingerprint;
}

}  // namespace qm::registry
