#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sketchfab/model_check.hpp"
#include "text/unicode.hpp"

// A download from strangers: as a ZIP, as a bare GLB, as glTF JSON and as an entry path. Every
// outcome is a success or a message; a normalised path is UTF-8 with no escape, dot or empty step.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace qm::sketchfab;
  (void)extract_downloaded_model(bytes, std::string("model/gltf-binary"));
  (void)extract_model_from_zip(bytes, 1 << 20);
  const ArchiveFileSet files{"model.bin", "textures/a.png"};
  (void)validate_gltf_json(bytes, "model.gltf", files);
  if (auto path = normalize_archive_path(bytes)) {
    if (!qm::text::is_valid_utf8(*path) || path->empty() || path->front() == '/' || path->back() == '/' ||
        path->find("//") != std::string::npos || path->find('%') != std::string::npos ||
        path->find('\\') != std::string::npos) {
      std::abort();
    }
    const auto again = normalize_archive_path(*path);
    if (!again || *again != *path) std::abort();
  }
  return 0;
}
