#include "trigger_graph/migration.hpp"

#include <algorithm>
#include <utility>

#include "json/record.hpp"

namespace qm::trigger_graph {
namespace {

std::string action_kind(domain::EffectKind kind) {
  using domain::EffectKind;
  switch (kind) {
    case EffectKind::Visibility:
      return "setVisibility";
    case EffectKind::Transform:
      return "setTransform";
    case EffectKind::Scale:
      return "setScale";
    case EffectKind::Appearance:
      return "setAppearance";
    case EffectKind::Animation:
      return "playAnimation";
    case EffectKind::Physics:
      return "setPhysics";
    case EffectKind::Audio:
      return "playAudio";
    case EffectKind::Custom:
      return "custom";
  }
  return "custom";
}

}  // namespace

TriggerGraph migrate_button_mappings_to_trigger_graph(std::string graph_id, std::string name,
                                                      const std::vector<domain::ButtonMapping>& mappings) {
  // Sorted by reference: the caller's list is neither copied nor reordered. Equal UUIDs keep
  // their input order.
  std::vector<const domain::ButtonMapping*> sorted;
  sorted.reserve(mappings.size());
  for (const auto& mapping : mappings) sorted.push_back(&mapping);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const domain::ButtonMapping* a, const domain::ButtonMapping* b) {
                     return a->mapping_uuid < b->mapping_uuid;
                   });

  TriggerGraph graph;
  graph.schema_version = 1;
  graph.graph_id = std::move(graph_id);
  graph.name = std::move(name);
  graph.nodes.reserve(sorted.size() * 2);
  graph.edges.reserve(sorted.size());
  std::int64_t order = 0;
  for (const domain::ButtonMapping* mapping : sorted) {
    const std::string uuid = mapping->mapping_uuid.to_string();

    GraphNode::Trigger trigger;
    trigger.id = "trigger." + uuid;
    trigger.kind = "button";
    trigger.source_id = mapping->button_uuid.to_string();
    graph.nodes.emplace_back(std::move(trigger));

    GraphNode::Action action;
    action.id = "action." + uuid;
    action.kind = action_kind(mapping->effect_kind);
    action.target_object_id = mapping->target_object_id;
    action.target = std::string(domain::mapping_target_text(mapping->target));
    action.states = json::to_value(mapping->states);
    action.transitions = json::to_value(mapping->transitions);
    action.properties = json::Object{};
    action.priority = mapping->priority;
    action.conflict_group = mapping->conflict_group;
    action.enabled = mapping->enabled;
    graph.nodes.emplace_back(std::move(action));

    graph.edges.push_back(GraphEdge{"edge." + uuid, "trigger." + uuid, "action." + uuid, order++});
  }
  return graph;
}

}  // namespace qm::trigger_graph
