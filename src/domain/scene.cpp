#include "domain/scene.hpp"

#include <cmath>
#include <unordered_set>

#include "text/unicode.hpp"

namespace qm::domain {
namespace {

const std::string* non_blank_string(const json::Value* value) {
  if (value == nullptr || !value->is_string() || text::is_blank(value->as_string())) return nullptr;
  return &value->as_string();
}

std::optional<double> number_at(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  switch (value->kind()) {
    case json::Value::Kind::Int:
      return static_cast<double>(value->as_int());
    case json::Value::Kind::Uint:
      return static_cast<double>(value->as_uint());
    default:
      return value->as_double();
  }
}

const json::Value* member(const json::Value* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

json::Value finite_or_null(double number) { return std::isfinite(number) ? json::Value(number) : json::Value(nullptr); }

std::optional<RoomFrameTransform> outline_transform(const json::Value& object) {
  const json::Value* placement = object.find("placementIntent");
  const auto x = number_at(member(placement, "x"));
  const auto y = number_at(member(placement, "y"));
  const auto z = number_at(member(placement, "z"));
  if (!x || !y || !z) return std::nullopt;
  RoomFrameTransform transform{*x, *y, *z, {}, {}, {}, {}};
  const json::Value* stored = object.find("transform");
  const json::Value* rotation = member(stored, "rotationEuler");
  transform.pitch = number_at(member(rotation, "x"));
  transform.yaw = number_at(member(rotation, "y"));
  transform.roll = number_at(member(rotation, "z"));
  transform.scale = number_at(member(member(stored, "scale"), "x"));
  return transform;
}

std::optional<std::string> outline_asset_uri(const json::Value& object) {
  // A present runtimeAssetUri decides even when it is not a string: it hides assetUri.
  if (const json::Value* runtime = object.find("runtimeAssetUri")) {
    if (runtime->is_string()) return runtime->as_string();
    return std::nullopt;
  }
  if (const json::Value* asset = object.find("assetUri"); asset && asset->is_string()) return asset->as_string();
  return std::nullopt;
}

}  // namespace

std::string SceneError::display() const {
  switch (kind_) {
    case Kind::InvalidKind:
      return "scene kind must be HalvexMRSpatialScene";
    case Kind::InvalidVersion:
      return "scene version must be a positive integer";
    case Kind::ObjectsNotArray:
      return "scene objects must be an array";
    case Kind::MissingObjectId:
      return "scene object " + std::to_string(index_) + " has no objectId";
    case Kind::DuplicateObjectId:
      return "scene objectId is duplicated: " + object_id_;
    case Kind::MissingDisplayName:
      return "scene object " + std::to_string(index_) + " has no displayName";
    case Kind::NotOpened:
      return "scene has not been opened";
    case Kind::ObjectNotFound:
      return "scene object was not found: " + object_id_;
  }
  return {};
}

void SceneOutlineNode::to_json(json::Writer& writer) const {
  writer.begin_object();
  writer.key("id");
  writer.string(id);
  writer.key("parentId");
  if (parent_id) {
    writer.string(*parent_id);
  } else {
    writer.null();
  }
  writer.key("name");
  writer.string(name);
  writer.key("kind");
  writer.string(kind);
  writer.key("visible");
  writer.boolean(visible);
  if (transform) write_transform_field(writer, transform);
  if (asset_uri) {
    writer.key("assetUri");
    writer.string(*asset_uri);
  }
  writer.end_object();
}

std::string scene_outline_to_json(const std::vector<SceneOutlineNode>& outline) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const SceneOutlineNode& node : outline) node.to_json(writer);
  writer.end_array();
  return out;
}

std::optional<SceneError> validate_scene(const json::Value& scene) {
  const json::Value* kind = scene.find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "HalvexMRSpatialScene") {
    return SceneError::invalid_kind();
  }
  // Only an integer read without sign, fraction or exponent counts; the Value holds those as Uint.
  const json::Value* version = scene.find("version");
  if (version == nullptr || version->kind() != json::Value::Kind::Uint || version->as_uint() == 0) {
    return SceneError::invalid_version();
  }
  const json::Value* objects = scene.find("objects");
  if (objects == nullptr || !objects->is_array()) return SceneError::objects_not_array();

  std::unordered_set<std::string_view> seen;
  const json::Array& elements = objects->as_array();
  for (std::size_t index = 0; index < elements.size(); ++index) {
    const json::Value& element = elements[index];
    const std::string* id = non_blank_string(element.find("objectId"));
    if (id == nullptr) return SceneError::missing_object_id(index);
    if (!seen.insert(*id).second) return SceneError::duplicate_object_id(*id);
    if (non_blank_string(element.find("displayName")) == nullptr) return SceneError::missing_display_name(index);
  }
  return std::nullopt;
}

std::vector<SceneOutlineNode> build_scene_outline(const json::Value* scene) {
  std::vector<SceneOutlineNode> outline;
  if (scene == nullptr) return outline;
  outline.push_back(SceneOutlineNode{std::string(kSceneRootId), std::nullopt, "Spatial Scene", "scene", true,
                                     std::nullopt, std::nullopt});

  const json::Value* parents = scene->find("parents");
  if (parents != nullptr && !parents->is_object()) parents = nullptr;
  const json::Value* objects = scene->find("objects");
  if (objects == nullptr || !objects->is_array()) return outline;

  for (const json::Value& element : objects->as_array()) {
    const std::string* id = non_blank_string(element.find("objectId"));
    const std::string* name = non_blank_string(element.find("displayName"));
    if (id == nullptr || name == nullptr) continue;
    SceneOutlineNode node;
    node.id = *id;
    node.name = *name;
    node.parent_id = std::string(kSceneRootId);
    if (const json::Value* parent = member(parents, *id); parent && parent->is_string()) {
      node.parent_id = parent->as_string();
    }
    node.kind = element.find("uiPreset") != nullptr ? "hotspot" : "mesh";
    node.visible = true;
    node.transform = outline_transform(element);
    node.asset_uri = outline_asset_uri(element);
    outline.push_back(std::move(node));
  }
  return outline;
}

json::Object& ensure_json_object_field(json::Object& target, std::string_view key) {
  json::Value* existing = target.find(key);
  if (existing != nullptr && existing->is_object()) return existing->as_object();
  return target.insert_or_assign(std::string(key), json::Object{}).as_object();
}

SceneNodeResult apply_scene_object_transform(json::Value& scene, std::string_view object_id,
                                             const RoomFrameTransform& transform) {
  if (!scene.is_object()) return SceneError::objects_not_array();
  json::Value* objects = scene.as_object().find("objects");
  if (objects == nullptr || !objects->is_array()) return SceneError::objects_not_array();

  json::Object* object = nullptr;
  for (json::Value& element : objects->as_array()) {
    const std::string* id = non_blank_string(element.find("objectId"));
    if (id != nullptr && *id == object_id) {
      object = &element.as_object();
      break;
    }
  }
  if (object == nullptr) return SceneError::object_not_found(std::string(object_id));

  json::Object& placement = ensure_json_object_field(*object, "placementIntent");
  placement.insert_or_assign("mode", "room-frame");
  placement.insert_or_assign("x", finite_or_null(transform.x));
  placement.insert_or_assign("y", finite_or_null(transform.y));
  placement.insert_or_assign("z", finite_or_null(transform.z));

  json::Object& stored = ensure_json_object_field(*object, "transform");
  stored.insert_or_assign("coordinateSpace", "room-frame");
  json::Object& rotation = ensure_json_object_field(stored, "rotationEuler");
  if (transform.pitch) rotation.insert_or_assign("x", finite_or_null(*transform.pitch));
  if (transform.yaw) rotation.insert_or_assign("y", finite_or_null(*transform.yaw));
  if (transform.roll) rotation.insert_or_assign("z", finite_or_null(*transform.roll));
  if (transform.scale) {
    const json::Value s = finite_or_null(*transform.scale);
    stored.insert_or_assign("scale", json::Object{{"x", s}, {"y", s}, {"z", s}});
  }

  for (SceneOutlineNode& node : build_scene_outline(&scene)) {
    if (node.id == object_id) return std::move(node);
  }
  return SceneError::object_not_found(std::string(object_id));
}

}  // namespace qm::domain
