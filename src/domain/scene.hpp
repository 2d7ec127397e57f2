#pragma once
// The rules the service applies to the scene value (kind "HalvexMRSpatialScene"): validation,
// the flat outline shown to the author and walked by the runtime preload, and the room-frame edit
// of one object. Keys this model does not name are carried along untouched.
//
//   if (auto failed = domain::validate_scene(scene)) return bad_request(failed->display());
//   std::vector<domain::SceneOutlineNode> outline = domain::build_scene_outline(scene);
//   auto node = domain::apply_scene_object_transform(scene, "lamp", transform);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/room_frame_transform.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qm::domain {

class SceneError {
 public:
  enum class Kind {
    InvalidKind,
    InvalidVersion,
    ObjectsNotArray,
    MissingObjectId,     // index
    DuplicateObjectId,   // objectId
    MissingDisplayName,  // index
    NotOpened,
    ObjectNotFound,  // objectId
  };

  static SceneError invalid_kind() { return SceneError(Kind::InvalidKind); }
  static SceneError invalid_version() { return SceneError(Kind::InvalidVersion); }
  static SceneError objects_not_array() { return SceneError(Kind::ObjectsNotArray); }
  static SceneError missing_object_id(std::size_t index) { return SceneError(Kind::MissingObjectId, index); }
  static SceneError duplicate_object_id(std::string id) { return SceneError(Kind::DuplicateObjectId, 0, std::move(id)); }
  static SceneError missing_display_name(std::size_t index) { return SceneError(Kind::MissingDisplayName, index); }
  static SceneError not_opened() { return SceneError(Kind::NotOpened); }
  static SceneError object_not_found(std::string id) { return SceneError(Kind::ObjectNotFound, 0, std::move(id)); }

  Kind kind() const { return kind_; }
  std::size_t index() const { return index_; }
  const std::string& object_id() const { return object_id_; }
  std::string display() const;

  bool operator==(const SceneError&) const = default;

 private:
  explicit SceneError(Kind kind, std::size_t index = 0, std::string object_id = {})
      : kind_(kind), index_(index), object_id_(std::move(object_id)) {}
  Kind kind_;
  std::size_t index_;
  std::string object_id_;
};

struct SceneOutlineNode {
  std::string id;                          // objectId as stored; "scene.root" for the root
  std::optional<std::string> parent_id;    // none only for the root
  std::string name;                        // displayName as stored; "Spatial Scene" for the root
  std::string kind;                        // "scene", "hotspot" or "mesh"
  bool visible = true;
  std::optional<RoomFrameTransform> transform;
  std::optional<std::string> asset_uri;

  bool operator==(const SceneOutlineNode&) const = default;

  // id, parentId (null for the root), name, kind, visible, then transform and assetUri only when
  // present.
  void to_json(json::Writer& writer) const;
};

// The outline as a JSON array text, as the endpoints answer it.
std::string scene_outline_to_json(const std::vector<SceneOutlineNode>& outline);

inline constexpr std::string_view kSceneRootId = "scene.root";

// The first failure, or none.
std::optional<SceneError> validate_scene(const json::Value& scene);

// Empty without a scene; otherwise the root first, then one node per usable object in order.
std::vector<SceneOutlineNode> build_scene_outline(const json::Value* scene);
inline std::vector<SceneOutlineNode> build_scene_outline(const std::optional<json::Value>& scene) {
  return build_scene_outline(scene ? &*scene : nullptr);
}

// Either the node as it reads after the edit, or ObjectsNotArray / ObjectNotFound.
using SceneNodeResult = std::variant<SceneOutlineNode, SceneError>;

// Moves one object in the room frame, in place. When the object is found but has no usable
// displayName the edit stays in the scene and ObjectNotFound is answered; the caller decides.
SceneNodeResult apply_scene_object_transform(json::Value& scene, std::string_view object_id,
                                             const RoomFrameTransform& transform);

// The object stored under `key`, created (or replacing a non-object) when needed. `target` must
// be an object.
json::Object& ensure_json_object_field(json::Object& target, std::string_view key);

}  // namespace qm::domain
