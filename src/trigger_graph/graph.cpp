/*
 * Describes graph edges and whole graphs as JSON records and builds texts from them. Reading goes
 * through json::from_text, while the compact, pretty and checksum forms all write through
 * json::Codec with exponent signs always written. The checksum hashes the compact text, so any
 * change to member order or number form changes every stored checksum.
 */
#include "trigger_graph/graph.hpp"

#include "text/sha256.hpp"

namespace qm::trigger_graph {

const json::Record<GraphEdge>& json_description(std::type_identity<GraphEdge>) {
  // A function-local static, built once on first use and shared by every read and write; the order
  // of these fields is the declared member order the compact text follows.
  static const json::Record<GraphEdge> record{"GraphEdge",
                                              {
                                                  json::field("id", &GraphEdge::id),
                                                  json::field("fromNodeId", &GraphEdge::from_node_id),
                                                  json::field("toNodeId", &GraphEdge::to_node_id),
                                                  json::field("order", &GraphEdge::order),
                                              }};
  return record;
}

const json::Record<TriggerGraph>& json_description(std::type_identity<TriggerGraph>) {
  static const json::Record<TriggerGraph> record{
      "TriggerGraph",
      {
          json::field("schemaVersion", &TriggerGraph::schema_version),
          json::field("graphId", &TriggerGraph::graph_id),
          json::field("name", &TriggerGraph::name),
          json::field("nodes", &TriggerGraph::nodes),
          json::field("edges", &TriggerGraph::edges),
      }};
  return record;
}

json::Result<TriggerGraph> read_trigger_graph(std::string_view text, json::ReadOptions options) {
  return json::from_text<TriggerGraph>(text, options);
}

void append_trigger_graph_compact(std::string& out, const TriggerGraph& graph) {
  // The writer appends to out, so any text already in out stays in front of the graph.
  json::Writer writer(out, json::Style::Compact, json::ExponentSign::Always);
  json::Codec<TriggerGraph>::write(writer, graph);
}

std::string trigger_graph_compact(const TriggerGraph& graph) {
  std::string out;
  append_trigger_graph_compact(out, graph);
  return out;
}

std::string trigger_graph_pretty(const TriggerGraph& graph) {
  std::string out;
  json::Writer writer(out, json::Style::Pretty, json::ExponentSign::Always);
  json::Codec<TriggerGraph>::write(writer, graph);
  return out;
}

std::string trigger_graph_checksum(const TriggerGraph& graph) {
  // Hashes exactly the text trigger_graph_compact returns; changing that writer's style or
  // exponent form changes every checksum of this kind.
  return text::sha256_hex(trigger_graph_compact(graph));
}

void write_edges_member(json::Writer& writer, const std::vector<GraphEdge>& edges) {
  writer.key("edges");
  json::Codec<std::vector<GraphEdge>>::write(writer, edges);
}

}  // namespace qm::trigger_graph
