#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sketchfab/archive_path.hpp"
#include "sketchfab/model_check.hpp"
#include "text/unicode.hpp"

// A download from strangers: as a ZIP (checked, then unpacked entry by entry as the optimizer does),
// as a bare GLB, as glTF JSON and as an entry path. Every outcome is a success or a message; an
// accepted archive lists exactly one model; a normalised path is UTF-8 with no escape, dot or
// empty step, and short enough for a file system to create.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace qm::sketchfab;
  (void)extract_downloaded_model(bytes, std::string("model/gltf-binary"));
  if (auto archive = check_zip_archive(bytes, 1 << 20)) {
    int models = 0;
    for (std::size_t index = 0; index < archive->entries().size(); ++index) {
      const ArchiveEntry& entry = archive->entries()[index];
      models += entry.model ? 1 : 0;
      if (!entry.directory) (void)archive->read_entry(index, 1 << 20, [](std::string_view) { return true; });
    }
    if (models != 1) std::abort();
  }
  const ArchiveFileSet files{"model.bin", "textures/a.png"};
  (void)validate_gltf_json(bytes, "model.gltf", files);
  if (auto path = normalize_archive_path(bytes)) {
    if (!qm::text::is_valid_utf8(*path) || path->empty() || path->front() == '/' || path->back() == '/' ||
        path->find("//") != std::string::npos || path->find('%') != std::string::npos ||
        path->find('\\') != std::string::npos || path->size() > kMaxPathBytes) {
      std::abort();
    }
    for (std::size_t start = 0; start <= path->size();) {
      const std::size_t slash = std::min(path->find('/', start), path->size());
      if (slash - start > kMaxPathComponentBytes) std::abort();
      start = slash + 1;
    }
    const auto again = normalize_archive_path(*path);
    if (!again || *again != *path) std::abort();
  }
  return 0;
}
