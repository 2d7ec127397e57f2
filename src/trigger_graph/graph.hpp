#pragma once
// The trigger/action graph: trigger nodes joined by ordered edges to action nodes. The model keeps
// whatever it reads (dangling edges, repeated ids, any schema version); validation.hpp says
// whether a graph may be stored or published.
//
//   json::Result<TriggerGraph> g = read_trigger_graph(text);                 // document context
//   std::string compact = trigger_graph_compact(*g);                          // checksum form
//   std::string sha = trigger_graph_checksum(*g);                             // older document kind
//
// Inside a larger record (a request body {"graph": ...} read with json::kRequestBodyReadOptions)
// the graph is read through its json::Codec and failures name their path ("graph.nodes[3]").
// Every writer of these records must use json::ExponentSign::Always (1e+16, 1.5e-7): that is
// the stored number form and the form the checksums cover.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "trigger_graph/graph_node.hpp"

namespace qm::trigger_graph {

struct GraphEdge {
  std::string id;
  std::string from_node_id;
  std::string to_node_id;
  std::int64_t order = 0;

  bool operator==(const GraphEdge&) const = default;
};

struct TriggerGraph {
  std::uint32_t schema_version = 1;
  std::string graph_id;
  std::string name;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;

  // A deep copy that shares nothing with this graph.
  TriggerGraph clone() const { return *this; }

  bool operator==(const TriggerGraph&) const = default;
};

const json::Record<GraphEdge>& json_description(std::type_identity<GraphEdge>);
const json::Record<TriggerGraph>& json_description(std::type_identity<TriggerGraph>);

// Reads one graph from JSON text (only white space may follow it); failures carry line and column.
json::Result<TriggerGraph> read_trigger_graph(std::string_view text,
                                              json::ReadOptions options = json::ReadOptions{});

// Appends the compact text of a graph (no white space, declared member order).
void append_trigger_graph_compact(std::string& out, const TriggerGraph& graph);
std::string trigger_graph_compact(const TriggerGraph& graph);
// The pretty text (two-space indentation) of a graph on its own.
std::string trigger_graph_pretty(const TriggerGraph& graph);
// SHA-256 of the compact text, 64 lowercase hexadecimal digits: the checksum of a document of
// the older kind, whose data is a bare graph.
std::string trigger_graph_checksum(const TriggerGraph& graph);

// Writes the member "edges" with the graph's edges, for response bodies.
void write_edges_member(json::Writer& writer, const std::vector<GraphEdge>& edges);

}  // namespace qm::trigger_graph
