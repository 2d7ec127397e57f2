#include "templates/scene_builder.hpp"

#include <cstddef>
#include <string>

namespace qm::templates {
namespace {

// The layout's own value for `key` when the layout is an object holding it, else `fallback`.
json::Value copied_or(const json::Value& layout, std::string_view key, json::Value fallback) {
  if (const json::Value* own = layout.find(key)) return *own;
  return fallback;
}

json::Value generated_object(const json::Value& layout, std::size_t index) {
  json::Object object;
  object.insert_or_assign("assetUri", copied_or(layout, "assetUri", json::Value()));

  // The first of displayName and name that is present decides, even when it is not a text.
  const json::Value* display = layout.find("displayName");
  if (display == nullptr) display = layout.find("name");
  object.insert_or_assign("displayName", display != nullptr && display->is_string()
                                             ? *display
                                             : json::Value("Template object " + std::to_string(index + 1)));

  object.insert_or_assign("interactionBinding", copied_or(layout, "interactionBinding", json::Value()));
  object.insert_or_assign("materialPreset", copied_or(layout, "materialPreset", json::Value()));

  const json::Value* object_id = layout.find("objectId");
  object.insert_or_assign("objectId", object_id != nullptr && object_id->is_string()
                                          ? *object_id
                                          : json::Value("template.object." + std::to_string(index)));

  // Along the room frame's x axis, one metre apart; written as floats, never integers.
  object.insert_or_assign(
      "placementIntent",
      copied_or(
          layout, "placementIntent",
          json::Object{{"mode", "room-frame"}, {"x", static_cast<double>(index)}, {"y", 0.0}, {"z", 0.0}}));
  object.insert_or_assign(
      "transform", copied_or(layout, "transform",
                             json::Object{{"coordinateSpace", "room-frame"},
                                          {"scale", json::Object{{"x", 1.0}, {"y", 1.0}, {"z", 1.0}}}}));
  return object;
}

}  // namespace

json::Value build_template_scene(const TemplateDefinition& definition, std::string_view project_id) {
  if (definition.scene) return *definition.scene;

  json::Array objects;
  if (definition.object_layouts.is_array()) {
    const json::Array& layouts = definition.object_layouts.as_array();
    objects.reserve(layouts.size());
    for (std::size_t index = 0; index < layouts.size(); ++index) {
      objects.push_back(generated_object(layouts[index], index));
    }
  }
  return json::Object{{"cameraPositions", definition.camera_positions},
                      {"interactionBindings", definition.interaction_bindings},
                      {"kind", "HalvexMRSpatialScene"},
                      {"materialPresets", definition.material_presets},
                      {"objects", std::move(objects)},
                      {"projectUuid", std::string(project_id)},
                      {"version", 1}};
}

}  // namespace qm::templates
