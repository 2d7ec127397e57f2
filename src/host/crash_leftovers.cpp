#include "host/crash_leftovers.hpp"

#include <string_view>
#include <vector>

namespace qm::host {
namespace {

namespace fs = std::filesystem;

bool all_of(std::string_view text, bool (*accepted)(char)) {
  for (const char c : text) {
    if (!accepted(c)) return false;
  }
  return true;
}

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// Six letters or digits: the atomic replace's own suffix, and mkstemp's "XXXXXX".
bool is_random_suffix(std::string_view text) { return text.size() == 6 && all_of(text, is_letter_or_digit); }

// A job id or a cache folder's uuid: lowercase 8-4-4-4-12 hex.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

bool is_atomic_write_folder(std::string_view name) {
  constexpr std::string_view prefix = ".atomicwrite";
  return name.starts_with(prefix) && is_random_suffix(name.substr(prefix.size()));
}

// The import's download file, and the temporary the client streams it into.
bool is_download_file(std::string_view name) {
  constexpr std::string_view prefix = ".download-";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.size() == 36) return is_uuid_text(name);
  return name.size() == 36 + 7 && is_uuid_text(name.substr(0, 36)) && name[36] == '.' &&
         is_random_suffix(name.substr(37));
}

bool is_attribution_temporary(std::string_view name) {
  constexpr std::string_view prefix = "attribution.json.";
  return name.starts_with(prefix) && is_random_suffix(name.substr(prefix.size()));
}

// ".tmp-" + the 64-digit cache key + "-" + a uuid.
bool is_cache_work_folder(std::string_view name) {
  constexpr std::string_view prefix = ".tmp-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 64 + 1 + 36) return false;
  name.remove_prefix(prefix.size());
  return all_of(name.substr(0, 64), is_hex) && name[64] == '-' && is_uuid_text(name.substr(65));
}

bool is_digest_name(std::string_view name) { return name.size() == 64 && all_of(name, is_lower_hex); }

enum class Kind { Folder, File };

// The entries of `folder` (links are never followed) of the given kind whose names match.
void remove_matching(const fs::path& folder, Kind kind, bool (*ours)(std::string_view)) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!ours(it->path().filename().native())) continue;
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;
    if (kind == Kind::Folder ? fs::is_directory(status) : fs::is_regular_file(status))
      found.push_back(it->path());
  }
  for (const fs::path& path : found) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

// The real folders (not links) inside `folder`, optionally only those whose names match.
std::vector<fs::path> subfolders(const fs::path& folder, bool (*wanted)(std::string_view) = nullptr) {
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

}  // namespace

void remove_crash_leftovers(const fs::path& data_dir, const std::optional<fs::path>& ifx_path) {
  remove_matching(data_dir, Kind::Folder, is_atomic_write_folder);
  remove_matching(data_dir / "credentials", Kind::Folder, is_atomic_write_folder);
  for (const fs::path& workspace : subfolders(data_dir / "workspaces")) {
    remove_matching(workspace, Kind::Folder, is_atomic_write_folder);
    remove_matching(workspace / "template-customisations", Kind::Folder, is_atomic_write_folder);
  }
  if (ifx_path) {
    fs::path folder = ifx_path->parent_path();
    if (folder.empty()) folder = ".";
    remove_matching(folder, Kind::Folder, is_atomic_write_folder);
  }
  remove_matching(data_dir / "imports", Kind::File, is_download_file);
  for (const fs::path& archive : subfolders(data_dir / "imports", is_digest_name)) {
    remove_matching(archive, Kind::File, is_attribution_temporary);
  }
  remove_matching(data_dir / "optimization-cache", Kind::Folder, is_cache_work_folder);
}

}  // namespace qm::host
