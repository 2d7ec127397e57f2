#include "templates/template_definition.hpp"

#include <type_traits>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace qm::templates {
namespace {

const json::Record<TemplateDefinition>& template_record() {
  static const json::Record<TemplateDefinition> record{
      "TemplateDefinition",
      {
          json::field("id", &TemplateDefinition::id),
          json::field("name", &TemplateDefinition::name),
          json::field("description", &TemplateDefinition::description),
          json::field("objectLayouts", &TemplateDefinition::object_layouts, json::Value()),
          json::field("cameraPositions", &TemplateDefinition::camera_positions, json::Value()),
          json::field("materialPresets", &TemplateDefinition::material_presets, json::Value()),
          json::field("interactionBindings", &TemplateDefinition::interaction_bindings, json::Value()),
          json::field("scene", &TemplateDefinition::scene),
      }};
  return record;
}

}  // namespace

std::optional<TemplateDefinition> parse_template_file(std::string_view bytes) {
  json::TextCursor cursor(bytes, json::kDocumentReadOptions);
  json::Token token;
  if (!cursor.peek(token) || token != json::Token::Object) return std::nullopt;
  TemplateDefinition definition;
  if (!template_record().read_object(cursor, definition)) return std::nullopt;
  if (!cursor.finish()) return std::nullopt;
  return definition;
}

TemplateDefinition make_starter_room_template() {
  TemplateDefinition starter;
  starter.id = "starter-room";
  starter.name = "Starter room";
  starter.description = "Empty room-frame workspace for a new Quillmere project.";
  starter.object_layouts = json::Array{};
  starter.camera_positions = json::Array{
      json::Object{{"name", "Front"}, {"position", json::Object{{"x", 0}, {"y", 1.6}, {"z", 4}}}}};
  starter.material_presets = json::Array{};
  starter.interaction_bindings = json::Array{};
  starter.scene = json::Object{{"kind", "HalvexMRSpatialScene"},
                               {"objects", json::Array{}},
                               {"projectUuid", "starter-room"},
                               {"version", 1}};
  return starter;
}

void write_template(json::Writer& writer, const TemplateDefinition& definition) {
  writer.begin_object();
  writer.key("id");
  writer.string(definition.id);
  writer.key("name");
  writer.string(definition.name);
  writer.key("description");
  if (definition.description) {
    writer.string(*definition.description);
  } else {
    writer.null();
  }
  writer.key("objectLayouts");
  writer.value(definition.object_layouts);
  writer.key("cameraPositions");
  writer.value(definition.camera_positions);
  writer.key("materialPresets");
  writer.value(definition.material_presets);
  writer.key("interactionBindings");
  writer.value(definition.interaction_bindings);
  writer.key("scene");
  if (definition.scene) {
    writer.value(*definition.scene);
  } else {
    writer.null();
  }
  writer.end_object();
}

std::string templates_to_json(const std::vector<TemplateDefinition>& catalogue) {
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  writer.begin_array();
  for (const TemplateDefinition& definition : catalogue) write_template(writer, definition);
  writer.end_array();
  return out;
}

}  // namespace qm::templates
