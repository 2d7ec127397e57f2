#include "asset_server/directory_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "asset_server/asset_path.hpp"
#include "asset_server/file_reading.hpp"

namespace qm::asset_server {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

class DirectoryHandle {
 public:
  explicit DirectoryHandle(DIR* dir) : dir_(dir) {}
  ~DirectoryHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  return !ec && path_is_inside(real, root);
}

struct Walk {
  std::string_view extension;
  const std::filesystem::path& root;
  // Folders on the way down from the start: a link back to one of them would never end.
  std::set<FolderId> ancestors;
  std::vector<std::filesystem::path> found;

  Expected<void, AssetServerError> folder(const std::filesystem::path& path, FolderId id) {
    DirectoryHandle dir(::opendir(path.c_str()));
    if (dir.get() == nullptr) {
      return Unexpected(
          AssetServerError::folder_unreadable(convert_path_to_string(path), last_os_error_text()));
    }
    ancestors.insert(id);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return Unexpected(AssetServerError::file_unreadable(last_os_error_text()));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::filesystem::path full = path / name;
      struct stat info {};
      const bool readable = ::stat(full.c_str(), &info) == 0;
      if (readable && S_ISDIR(info.st_mode)) {
        const FolderId child{info.st_dev, info.st_ino};
        if (ancestors.contains(child) || !resolves_inside(full, root)) continue;
        auto walked = folder(full, child);
        if (!walked) return walked;
        continue;
      }
      if (!file_name_has_extension(name, extension)) continue;
      // A FIFO, socket or device is neither a model nor a wrapper: reading one would hang the
      // scan, or never end.
      if (readable && !S_ISREG(info.st_mode)) continue;
      // A dangling link is listed: describing it then reports why it cannot be read.
      if (readable && !resolves_inside(full, root)) continue;
      found.push_back(full);
    }
    ancestors.erase(id);
    return {};
  }
};

}  // namespace

bool file_name_has_extension(std::string_view name, std::string_view extension) {
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tail = name.substr(dot + 1);
  if (tail.size() != extension.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (lower(tail[i]) != lower(extension[i])) return false;
  }
  return true;
}

Expected<std::vector<std::filesystem::path>, AssetServerError> list_files_with_extension(
    const std::filesystem::path& folder, std::string_view extension, const std::filesystem::path& root) {
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(root, ec);
  // A scanned folder that is itself a link out of the root contributes nothing.
  if (ec || !resolves_inside(folder, canonical_root)) return std::vector<std::filesystem::path>{};
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return Unexpected(
        AssetServerError::folder_unreadable(convert_path_to_string(folder), last_os_error_text()));
  }
  Walk walk{extension, canonical_root, {}, {}};
  auto walked = walk.folder(folder, FolderId{info.st_dev, info.st_ino});
  if (!walked) return Unexpected(walked.error());
  std::sort(walk.found.begin(), walk.found.end());
  return std::move(walk.found);
}

}  // namespace qm::asset_server
