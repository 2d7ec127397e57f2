#include "host/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

Expected<DataFolderLock, DataFolderLockError> DataFolderLock::take(const fs::path& data_dir) {
  const fs::path path = data_dir / ".quillmere.lock";
  // Close-on-exec: a child the service starts must not keep the folder locked after a crash.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(DataFolderLockError{false, {errno, std::generic_category()}});
  DataFolderLock lock(fd);
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return Unexpected(DataFolderLockError{true, {}});
    return Unexpected(DataFolderLockError{false, {errno, std::generic_category()}});
  }
  return lock;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void DataFolderLock::keep_until_exit() { fd_ = -1; }

}  // namespace qm::host
