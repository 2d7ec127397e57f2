#include "trigger_graph/graph_index.hpp"

namespace qm::trigger_graph {
namespace {

template <class Map>
std::span<const std::size_t> positions_in(const Map& map, std::string_view key) {
  const auto found = map.find(key);
  if (found == map.end()) return {};
  return found->second;
}

}  // namespace

std::optional<std::size_t> GraphIndex::first_node(std::string_view id) const {
  const auto found = first_node_.find(id);
  if (found == first_node_.end()) return std::nullopt;
  return found->second;
}

std::span<const std::size_t> GraphIndex::edges_leaving(std::string_view node_id) const {
  return positions_in(edges_leaving_, node_id);
}

std::span<const std::size_t> GraphIndex::triggers_of_source(std::string_view source_id) const {
  return positions_in(triggers_of_source_, source_id);
}

GraphIndex index_trigger_graph(const TriggerGraph& graph) {
  GraphIndex index;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const GraphNode& node = graph.nodes[i];
    index.first_node_.try_emplace(node.id(), i);
    const GraphNode::Trigger* trigger = node.trigger();
    if (trigger && trigger->source_id) index.triggers_of_source_[*trigger->source_id].push_back(i);
  }
  for (std::size_t i = 0; i < graph.edges.size(); ++i)
    index.edges_leaving_[graph.edges[i].from_node_id].push_back(i);
  return index;
}

}  // namespace qm::trigger_graph
