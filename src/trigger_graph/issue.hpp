#pragma once
// One finding of the graph validation, and the text authors read: its debug form
// (MissingTarget("action.x"), MalformedAction { id: "a", reason: "..." }, Cycle) and the list's
// ([MissingTarget("action.x"), Cycle]). Admin answers and the start-up failure show these texts.

#include <cstdint>
#include <string>
#include <vector>

namespace qm::trigger_graph {

struct TriggerGraphIssue {
  enum class Kind {
    UnsupportedVersion,
    DuplicateNode,
    DuplicateEdge,
    MissingReference,
    UnsupportedEdge,
    UnsupportedKind,
    MissingTarget,
    MalformedAction,
    Orphan,
    Cycle,
  };

  Kind kind = Kind::Cycle;
  // Node or edge id; the kind text itself for UnsupportedKind; empty for UnsupportedVersion and Cycle.
  std::string text;
  std::string reason;                // MalformedAction only
  std::uint32_t schema_version = 0;  // UnsupportedVersion only

  static TriggerGraphIssue unsupported_version(std::uint32_t version);
  static TriggerGraphIssue duplicate_node(std::string id);
  static TriggerGraphIssue duplicate_edge(std::string id);
  static TriggerGraphIssue missing_reference(std::string edge_id);
  static TriggerGraphIssue unsupported_edge(std::string edge_id);
  static TriggerGraphIssue unsupported_kind(std::string kind);
  static TriggerGraphIssue missing_target(std::string node_id);
  static TriggerGraphIssue malformed_action(std::string node_id, std::string reason);
  static TriggerGraphIssue orphan(std::string node_id);
  static TriggerGraphIssue cycle();

  std::string debug_form() const;

  bool operator==(const TriggerGraphIssue&) const = default;
};

// "[" the issues' debug forms joined by ", " "]"; "[]" for none.
std::string issues_debug_form(const std::vector<TriggerGraphIssue>& issues);

}  // namespace qm::trigger_graph
