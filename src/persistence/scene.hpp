#pragma once
// scene.doc: a revisioned document of kind "quillmere.scene.v1" whose data is the scene value,
// kept as it is (validation belongs to the callers that accept a scene from an author).
//
//   auto loaded = co_await persistence::load_scene_document(path);   // none when no file
//   auto revision = co_await persistence::save_scene_document(path, scene, slot.revision);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "persistence/atomic_write.hpp"
#include "persistence/document_error.hpp"

namespace qm::persistence {

inline constexpr std::string_view kSceneDocumentKind = "quillmere.scene.v1";

struct StoredScene {
  json::Value scene;
  std::uint64_t revision = 0;
};

DocumentResult<std::optional<StoredScene>> load_scene_document_blocking(const std::filesystem::path& path);
// The new revision; the caller keeps the scene it passed with it.
DocumentResult<std::uint64_t> save_scene_document_blocking(const std::filesystem::path& path, const json::Value& scene,
                                                           std::uint64_t current_revision,
                                                           const AtomicWriteFault& fault = {});

}  // namespace qm::persistence
