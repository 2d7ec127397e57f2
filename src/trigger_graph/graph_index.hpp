#pragma once
// Where a press looks in a trigger graph, by position: the first node of each id, the edges that
// leave each node and the triggers of each source, each list in the graph's own order. Built once
// for a published graph, so that a press costs what its button fires rather than the whole graph.
// Positions, not pointers: they hold for every copy of the same graph.
//
//   const GraphIndex index = index_trigger_graph(graph);
//   for (std::size_t edge : index.edges_leaving(trigger_id)) use(graph.edges[edge]);

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/text_hash.hpp"
#include "trigger_graph/graph.hpp"

namespace qm::trigger_graph {

class GraphIndex {
 public:
  // The first node with that id, the way every reader of a graph with repeated ids takes it.
  std::optional<std::size_t> first_node(std::string_view id) const;
  std::span<const std::size_t> edges_leaving(std::string_view node_id) const;
  std::span<const std::size_t> triggers_of_source(std::string_view source_id) const;

 private:
  friend GraphIndex index_trigger_graph(const TriggerGraph& graph);

  using Positions =
      std::unordered_map<std::string, std::vector<std::size_t>, text::TextHash, std::equal_to<>>;

  std::unordered_map<std::string, std::size_t, text::TextHash, std::equal_to<>> first_node_;
  Positions edges_leaving_;
  Positions triggers_of_source_;
};

GraphIndex index_trigger_graph(const TriggerGraph& graph);

}  // namespace qm::trigger_graph
