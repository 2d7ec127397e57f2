#pragma once
// One node of a trigger graph: a trigger (something that happens, such as a button press) or an
// action (an effect on one scene object). Keys inside a node are snake_case, unlike the camelCase
// records around it, and the tag "nodeType" may stand anywhere in the object but is written first.
//
//   json::Result<GraphNode> node =
//   json::from_text<GraphNode>(R"({"id":"t","kind":"button","nodeType":"trigger"})"); if (const auto* trigger
//   = node->trigger()) use(trigger->source_id);
//
// The node's free-form values (config, states, transitions, properties) are held as read; their
// object keys are kept sorted, so the same node always writes the same bytes (the trigger-graph
// document's checksum covers them).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qm::trigger_graph {

struct GraphNode {
  struct Trigger {
    std::string id;
    std::string kind;
    std::optional<std::string> source_id;  // for a button trigger, the registry button's UUID
    json::Value config;                    // null when absent

    bool operator==(const Trigger&) const = default;
  };

  struct Action {
    std::string id;
    std::string kind;
    std::string target_object_id;
    std::string target;  // headset selection: "Master" or "All" for migrated graphs
    json::Value states;
    json::Value transitions;
    json::Value properties;  // null when absent
    std::int64_t priority = 0;
    std::optional<std::string> conflict_group;
    bool enabled = false;

    bool operator==(const Action&) const = default;
  };

  std::variant<Trigger, Action> content;

  GraphNode() = default;
  GraphNode(Trigger trigger) : content(std::move(trigger)) {}
  GraphNode(Action action) : content(std::move(action)) {}

  const Trigger* trigger() const { return std::get_if<Trigger>(&content); }
  const Action* action() const { return std::get_if<Action>(&content); }
  Trigger* trigger() { return std::get_if<Trigger>(&content); }
  Action* action() { return std::get_if<Action>(&content); }
  bool is_trigger() const { return trigger() != nullptr; }
  const std::string& id() const;
  const std::string& kind() const;

  bool operator==(const GraphNode&) const = default;
};

// Reads one node: an object with its tag anywhere, or an array of the tag followed by the
// variant's values in declared order. Member faults are reported where the node's object ends.
bool read_graph_node(json::Cursor& cursor, GraphNode& out);
// Writes one node, "nodeType" first, every member present (none as null).
void write_graph_node(json::Writer& writer, const GraphNode& node);

}  // namespace qm::trigger_graph

namespace qm::json {

template <>
struct Codec<trigger_graph::GraphNode> {
  static bool read(Cursor& c, trigger_graph::GraphNode& out) {
    return trigger_graph::read_graph_node(c, out);
  }
  static void write(Writer& w, const trigger_graph::GraphNode& v) { trigger_graph::write_graph_node(w, v); }
};

}  // namespace qm::json
