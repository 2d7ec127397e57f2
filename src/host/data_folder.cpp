#include "host/data_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qm::host {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::error_code create_folder(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int error = errno;
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_folder(path.parent_path(), 0777)) return parent;
    if (::mkdir(path.c_str(), mode) == 0) return {};
    if (is_folder(path)) return {};
    return {errno, std::generic_category()};
  }
  // Someone else may have made it meanwhile, or it existed: fine as long as it is a folder.
  if (is_folder(path)) return {};
  return {error, std::generic_category()};
}

}  // namespace

std::error_code create_data_folder(const fs::path& data_dir) {
  // Trailing separators would make the last component empty.
  fs::path target = data_dir;
  while (target.native().size() > 1 && target.native().back() == '/') {
    target = fs::path(target.native().substr(0, target.native().size() - 1));
  }
  return create_folder(target, 0700);
}

}  // namespace qm::host
