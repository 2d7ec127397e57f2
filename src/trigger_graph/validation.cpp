#include "trigger_graph/validation.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/value.hpp"
#include "text/unicode.hpp"

namespace qm::trigger_graph {

const std::array<std::string_view, 24> kTriggerKinds{
    "buttonPress",        "buttonRelease",  "buttonToggle",  "grabStarted",
    "grabEnded",          "areaEntered",    "areaExited",    "transformChanged",
    "transformThreshold", "collision",      "contact",       "collisionEnter",
    "collisionExit",      "timer",          "delay",         "interval",
    "headsetProximity",   "proximityEnter", "proximityExit", "httpEvent",
    "sceneLoaded",        "customEvent",    "button",        "custom",
};

const std::array<std::string_view, 25> kActionKinds{
    "enable",        "disable",       "toggle",      "move",
    "rotate",        "scale",         "delay",       "sequence",
    "condition",     "custom",        "loadScene",   "activateScene",
    "setGrabbable",  "setProperty",   "setMaterial", "sendDireridavEvent",
    "sendHttpEvent", "httpRequest",   "playAudio",   "setPhysics",
    "playAnimation", "setAppearance", "setScale",    "setTransform",
    "setVisibility",
};

namespace {

// Ids are compared byte for byte; the index is ordered because the orphan and cycle phases walk
// the ids in ascending byte order (std::string_view orders by unsigned bytes, a prefix first).
using NodeIndex = std::map<std::string_view, const GraphNode*>;
using IdSet = std::unordered_set<std::string_view>;
using Adjacency = std::unordered_map<std::string_view, std::vector<std::string_view>>;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool is_number_array(const json::Value* value, std::size_t length) {
  if (value == nullptr || !value->is_array() || value->as_array().size() != length) return false;
  const json::Array& items = value->as_array();
  return std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_number(); });
}

void check_transform(const GraphNode::Action& action, std::vector<TriggerGraphIssue>& issues) {
  const json::Value& properties = action.properties;
  // The transform and the frame may each be nested or sit directly in the properties; the frame
  // is never looked for inside the transform.
  const json::Value* nested_transform = properties.find("transform");
  const json::Value* nested_frame = properties.find("frame");
  const json::Value& transform = nested_transform != nullptr ? *nested_transform : properties;
  const json::Value& frame = nested_frame != nullptr ? *nested_frame : properties;

  auto malformed = [&](std::string reason) {
    issues.push_back(TriggerGraphIssue::malformed_action(action.id, std::move(reason)));
  };
  if (!transform.is_object() || !is_number_array(transform.find("positionMeters"), 3)) {
    malformed("setTransform requires positionMeters [x,y,z]");
  }
  if (!transform.is_object() || !is_number_array(transform.find("rotationQuaternionXyzw"), 4)) {
    malformed("setTransform requires rotationQuaternionXyzw [x,y,z,w]");
  }
  const json::Value* scale = nullptr;
  if (transform.is_object()) {
    scale = transform.find("uniformScale");
    if (scale == nullptr) scale = transform.find("scale");
  }
  if (scale == nullptr || !scale->is_number()) malformed("setTransform requires numeric uniformScale");
  const json::Value* space = frame.is_object() ? frame.find("coordinateSpace") : nullptr;
  if (space == nullptr || !space->is_string() || space->as_string() != "room-frame") {
    malformed("setTransform requires coordinateSpace room-frame");
  }
}

// Depth-first search with an explicit stack, so that a long chain of nodes cannot exhaust the
// call stack. Visiting and visited are shared by all start nodes, as in the recursive form, and
// the answer is the same: whether a node on the current path is reached again.
bool find_cycle_from(std::string_view start, const Adjacency& adjacency, IdSet& visiting, IdSet& visited) {
  if (visiting.contains(start)) return true;
  if (visited.contains(start)) return false;
  struct Frame {
    std::string_view id;
    const std::vector<std::string_view>* successors;
    std::size_t next;
  };
  static const std::vector<std::string_view> kNoSuccessors;
  auto successors_of = [&](std::string_view id) {
    auto found = adjacency.find(id);
    return found == adjacency.end() ? &kNoSuccessors : &found->second;
  };
  std::vector<Frame> stack;
  visiting.insert(start);
  stack.push_back({start, successors_of(start), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.successors->size()) {
      const std::string_view successor = (*top.successors)[top.next++];
      if (visiting.contains(successor)) return true;
      if (visited.contains(successor)) continue;
      visiting.insert(successor);
      stack.push_back({successor, successors_of(successor), 0});
      continue;
    }
    visiting.erase(top.id);
    visited.insert(top.id);
    stack.pop_back();
  }
  return false;
}

}  // namespace

std::vector<TriggerGraphIssue> validate_trigger_graph(const TriggerGraph& graph) {
  std::vector<TriggerGraphIssue> issues;
  if (graph.schema_version != 1) {
    issues.push_back(TriggerGraphIssue::unsupported_version(graph.schema_version));
    return issues;
  }

  NodeIndex index;
  for (const GraphNode& node : graph.nodes) {
    // A repeated id now names the later node for every edge test.
    auto [entry, inserted] = index.insert_or_assign(node.id(), &node);
    (void)entry;
    if (!inserted) issues.push_back(TriggerGraphIssue::duplicate_node(node.id()));
    if (const auto* trigger = node.trigger()) {
      if (!listed(kTriggerKinds, trigger->kind))
        issues.push_back(TriggerGraphIssue::unsupported_kind(trigger->kind));
      continue;
    }
    const GraphNode::Action& action = *node.action();
    if (!listed(kActionKinds, action.kind))
      issues.push_back(TriggerGraphIssue::unsupported_kind(action.kind));
    if (text::is_blank(action.target_object_id))
      issues.push_back(TriggerGraphIssue::missing_target(action.id));
    if (action.kind == "setTransform") check_transform(action, issues);
  }

  IdSet seen_edges;
  IdSet connected;
  Adjacency adjacency;
  for (const GraphEdge& edge : graph.edges) {
    if (!seen_edges.insert(edge.id).second) issues.push_back(TriggerGraphIssue::duplicate_edge(edge.id));
    auto from = index.find(edge.from_node_id);
    auto to = index.find(edge.to_node_id);
    if (from == index.end() || to == index.end()) {
      issues.push_back(TriggerGraphIssue::missing_reference(edge.id));
      continue;
    }
    connected.insert(from->first);
    connected.insert(to->first);
    if (!from->second->is_trigger() || to->second->is_trigger()) {
      issues.push_back(TriggerGraphIssue::unsupported_edge(edge.id));
    }
    adjacency[from->first].push_back(to->first);
  }

  for (const auto& [id, node] : index) {
    if (!connected.contains(id)) issues.push_back(TriggerGraphIssue::orphan(std::string(id)));
  }

  IdSet visiting;
  IdSet visited;
  for (const auto& [id, node] : index) {
    if (find_cycle_from(id, adjacency, visiting, visited)) {
      issues.push_back(TriggerGraphIssue::cycle());
      break;
    }
  }
  return issues;
}

}  // namespace qm::trigger_graph
