#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "sketchfab/archive_path.hpp"
#include "sketchfab/model_check.hpp"
#include "text/unicode.hpp"

// A download from strangers: as a ZIP (checked, then unpacked as the optimizer does: the model's
// JSON read, and each entry its buffer and image URIs name inflated), as a bare GLB, as glTF JSON
// and as an entry path. Every outcome is a success or a message; an accepted archive lists exactly
// one model, and every URI of it names an entry; a normalised path is UTF-8 with no escape, dot or
// empty step, and short enough for a file system to create.
namespace {

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t k = 4; k-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace qm::sketchfab;
  (void)extract_downloaded_model(bytes, std::string("model/gltf-binary"));
  if (auto archive = check_zip_archive(bytes, 1 << 20)) {
    int models = 0;
    for (const ArchiveEntry& entry : archive->entries()) models += entry.model ? 1 : 0;
    if (models != 1 || !archive->entries()[archive->model_index()].model) std::abort();
    const std::string_view model = archive->model();
    const bool binary = archive->entries()[archive->model_index()].path.ends_with(".glb");
    const std::uint32_t json_length = binary ? read_u32(model, 12) : 0;
    auto gltf = qm::json::parse(binary ? trim_glb_json(model.substr(20, json_length)) : model);
    if (gltf) {
      (void)for_each_archive_uri(*gltf, [&](qm::json::Value& uri) -> ModelCheck {
        const auto entry = archive->resource_entry(uri.as_string());
        if (!entry) std::abort();
        return archive->read_entry(*entry, 1 << 20, [](std::string_view) { return true; });
      });
    }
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
