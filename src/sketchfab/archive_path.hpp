#pragma once
// The path rules of an archive's entries beyond one name (normalize_archive_path and
// is_windows_device_name, declared with the check, live in archive_path.cpp too).

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sketchfab/model_check.hpp"

namespace qm::sketchfab {

// What common file systems can create, so that every accepted path can be unpacked.
inline constexpr std::size_t kMaxPathComponentBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 1024;

// The normalised path that a relative resource URI of the model at `model_path` names: the model's
// folder, "/" and the URI, normalised (so that a ".." step fails, an encoded one included).
Expected<std::string, ModelCheckError> resolve_model_reference(std::string_view uri,
                                                               std::string_view model_path);

// The normalised paths of one archive's entries as the walk meets them. No two entries may take one
// path, and no file may stand where another entry's path implies a folder (a file a beside a/b.txt,
// whatever their order): either fails with "archive contains duplicate or aliased path".
class ArchivePathSet {
 public:
  ModelCheck add(std::string normalized, bool directory);

  const ArchiveFileSet& files() const { return files_; }

 private:
  // Orders paths component by component ("/" below every other byte), so that a path's
  // descendants follow it directly.
  struct ComponentOrder {
    bool operator()(std::string_view a, std::string_view b) const;
  };

  std::unordered_set<std::string> seen_;
  ArchiveFileSet files_;
  // Views of seen_'s strings, which stay where they are.
  std::set<std::string_view, ComponentOrder> ordered_;
  std::set<std::string_view, ComponentOrder> ordered_files_;
};

}  // namespace qm::sketchfab
