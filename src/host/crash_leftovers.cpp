#include "host/crash_leftovers.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "optimization/derivative_cache.hpp"
#include "persistence/atomic_write.hpp"
#include "sketchfab/import_runner.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;

using NameMatcher = bool (*)(std::string_view);

bool is_digest_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

enum class Kind { Folder, File };

// The entries of `folder` (links are never followed) of the given kind whose names match and, with
// `older_than`, that were last modified before it.
void remove_matching(const fs::path& folder, Kind kind, NameMatcher ours,
                     std::optional<fs::file_time_type> older_than = std::nullopt) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!ours(it->path().filename().native())) continue;
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;
    if (kind == Kind::Folder ? !fs::is_directory(status) : !fs::is_regular_file(status)) continue;
    if (older_than) {
      const fs::file_time_type modified = fs::last_write_time(it->path(), status_error);
      if (status_error || modified >= *older_than) continue;
    }
    found.push_back(it->path());
  }
  for (const fs::path& path : found) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

// The real folders (not links) inside `folder`, optionally only those whose names match.
std::vector<fs::path> subfolders(const fs::path& folder, NameMatcher wanted = nullptr) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (wanted && !wanted(it->path().filename().native())) continue;
    std::error_code status_error;
    if (fs::is_directory(it->symlink_status(status_error)) && !status_error) folders.push_back(it->path());
  }
  return folders;
}

// Whether `folder` is the data folder or lies inside it, links resolved: only there does the data
// folder's lock keep every other writer away.
bool is_inside(const fs::path& folder, const fs::path& data_dir) {
  std::error_code ec;
  const fs::path inner = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path outer = fs::weakly_canonical(data_dir, ec);
  if (ec) return false;
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

void remove_crash_leftovers(const fs::path& data_dir, const std::optional<fs::path>& ifx_path) {
  using persistence::is_atomic_write_folder_name;
  remove_matching(data_dir, Kind::Folder, is_atomic_write_folder_name);
  remove_matching(data_dir / "credentials", Kind::Folder, is_atomic_write_folder_name);
  for (const fs::path& workspace : subfolders(data_dir / "workspaces")) {
    remove_matching(workspace, Kind::Folder, is_atomic_write_folder_name);
    remove_matching(workspace / "template-customisations", Kind::Folder, is_atomic_write_folder_name);
  }
  if (ifx_path) {
    fs::path folder = ifx_path->parent_path();
    if (folder.empty()) folder = ".";
    std::optional<fs::file_time_type> older_than;
    if (!is_inside(folder, data_dir))
      older_than = fs::file_time_type::clock::now() - kSharedFolderLeftoverAge;
    remove_matching(folder, Kind::Folder, is_atomic_write_folder_name, older_than);
  }
  remove_matching(data_dir / "imports", Kind::File, sketchfab::is_import_download_name);
  for (const fs::path& archive : subfolders(data_dir / "imports", is_digest_name)) {
    remove_matching(archive, Kind::File, sketchfab::is_attribution_temporary_name);
  }
  remove_matching(data_dir / "optimization-cache", Kind::Folder, optimization::is_cache_work_folder_name);
}

}  // namespace qm::host
