#pragma once
// One scene template as the catalogue offers it, read from a JSON file of the templates folder or
// built in (the starter room), and written back in its declared field order.
//
//   std::optional<TemplateDefinition> found = parse_template_file(bytes);   // none: pass the file over
//   std::string listed = templates_to_json(catalogue);                       // compact JSON array

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace qm::templates {

struct TemplateDefinition {
  std::string id;    // matched byte for byte by instantiation; any text, the empty one included
  std::string name;  // the catalogue's sort key
  std::optional<std::string> description;
  // Free values, never checked here; an absent key and an explicit null are both null.
  json::Value object_layouts;
  json::Value camera_positions;
  json::Value material_presets;
  json::Value interaction_bindings;
  std::optional<json::Value> scene;  // the template's own complete scene; null and absent are none

  bool operator==(const TemplateDefinition&) const = default;
};

// Exactly one JSON object with only space, tab, LF or CR around it (no byte-order mark), string
// `id` and `name`, a `description` that is a string or null, and no top-level key twice; other
// top-level keys are ignored. None when the bytes are anything else.
std::optional<TemplateDefinition> parse_template_file(std::string_view bytes);

// The built-in starter room, offered only when no template file is usable.
TemplateDefinition make_starter_room_template();

// {"id","name","description","objectLayouts","cameraPositions","materialPresets",
// "interactionBindings","scene"} in that order, every key present (none as null).
void write_template(json::Writer& writer, const TemplateDefinition& definition);

// The catalogue as a compact JSON array, in the order given.
std::string templates_to_json(const std::vector<TemplateDefinition>& catalogue);

}  // namespace qm::templates
