#pragma once
// The scene a template gives a project: the template's own scene unchanged when it has one, else a
// scene generated from its object layouts with a default for every field a layout leaves out.
// Builds only: the caller validates the result before saving it.
//
//   json::Value scene = build_template_scene(*chosen, identity.project_id);

#include <string_view>

#include "json/value.hpp"
#include "templates/template_definition.hpp"

namespace qm::templates {

json::Value build_template_scene(const TemplateDefinition& definition, std::string_view project_id);

}  // namespace qm::templates
