#include "persistence/scene.hpp"

#include "persistence/document.hpp"

namespace qm::persistence {

DocumentResult<std::optional<StoredScene>> load_scene_document_blocking(const std::filesystem::path& path) {
  auto loaded = load_document_blocking<json::Value>(path, kSceneDocumentKind);
  if (!loaded) return Unexpected(loaded.error());
  if (!*loaded) return std::optional<StoredScene>{};
  return std::optional<StoredScene>(StoredScene{std::move((*loaded)->data), (*loaded)->revision});
}

DocumentResult<std::uint64_t> save_scene_document_blocking(const std::filesystem::path& path, const json::Value& scene,
                                                           std::uint64_t current_revision, const AtomicWriteFault& fault) {
  auto saved = save_envelope_blocking(path, kSceneDocumentKind, current_revision, scene, fault);
  if (!saved) return Unexpected(saved.error());
  return saved->revision;
}

}  // namespace qm::persistence
