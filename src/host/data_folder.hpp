#pragma once

#include <filesystem>
#include <system_error>

#include "expected/expected.hpp"

namespace qm::host {

// Creates the data folder and every missing parent; an existing folder is fine. The folder itself
// is created with mode 0700 because it holds the documents and the pairing credential; parents
// get the usual mode. Blocking: run it on the blocking pool. A file standing where a folder should
// be fails with that path's error (EEXIST or ENOTDIR).
std::error_code create_data_folder(const std::filesystem::path& data_dir);

// Why a data folder could not be locked: another process holds it, or the lock file could not be
// created or opened (`os` holds the system's error then).
struct DataFolderLockError {
  bool in_use = false;
  std::error_code os;
};

// One service per data folder: two would remove each other's saves in progress at start-up and
// overwrite each other's documents. The lock is an exclusive flock on "<data folder>/.quillmere.lock"
// (created when missing, never deleted), so it goes with the process, however it ends.
//
//   auto lock = DataFolderLock::take(data_dir);   // blocking
//   if (!lock && lock.error().in_use) ...         // another service uses the folder
//   lock->keep_until_exit();
class DataFolderLock {
 public:
  static Expected<DataFolderLock, DataFolderLockError> take(const std::filesystem::path& data_dir);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();  // releases the lock, unless it is kept until the process ends

  // Holds the lock until the process ends: blocking work still running after the host run has
  // returned (a save) stays covered until the very end.
  void keep_until_exit();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qm::host
