/*
 * Builds validation issues through named factories and prints them in a debug form. Most kinds
 * carry one string in text, and its meaning depends on the kind: a node id, an edge id or a kind
 * name. UnsupportedVersion carries a number instead, MalformedAction adds a reason, and Cycle
 * carries neither. debug_form switches on the kind to choose among these shapes, and
 * issues_debug_form joins them into a bracketed list.
 */
#include "trigger_graph/issue.hpp"

#include <utility>

#include "text/quoted.hpp"

namespace qm::trigger_graph {
namespace {

TriggerGraphIssue with_text(TriggerGraphIssue::Kind kind, std::string text) {
  TriggerGraphIssue issue;
  issue.kind = kind;
  issue.text = std::move(text);
  return issue;
}

// The names match the enumerator spellings, so the debug form reads like the kind itself.
std::string_view kind_name(TriggerGraphIssue::Kind kind) {
  using Kind = TriggerGraphIssue::Kind;
  switch (kind) {
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion";
    case Kind::DuplicateNode:
      return "DuplicateNode";
    case Kind::DuplicateEdge:
      return "DuplicateEdge";
    case Kind::MissingReference:
      return "MissingReference";
    case Kind::UnsupportedEdge:
      return "UnsupportedEdge";
    case Kind::UnsupportedKind:
      return "UnsupportedKind";
    case Kind::MissingTarget:
      return "MissingTarget";
    case Kind::MalformedAction:
      return "MalformedAction";
    case Kind::Orphan:
      return "Orphan";
    case Kind::Cycle:
      return "Cycle";
  }
  // Reached only for a value outside the listed enumerators, which then prints as Cycle.
  return "Cycle";
}

}  // namespace

TriggerGraphIssue TriggerGraphIssue::unsupported_version(std::uint32_t version) {
  TriggerGraphIssue issue;
  issue.kind = Kind::UnsupportedVersion;
  issue.schema_version = version;
  return issue;
}
TriggerGraphIssue TriggerGraphIssue::duplicate_node(std::string id) {
  return with_text(Kind::DuplicateNode, std::move(id));
}
TriggerGraphIssue TriggerGraphIssue::duplicate_edge(std::string id) {
  return with_text(Kind::DuplicateEdge, std::move(id));
}
TriggerGraphIssue TriggerGraphIssue::missing_reference(std::string edge_id) {
  return with_text(Kind::MissingReference, std::move(edge_id));
}
TriggerGraphIssue TriggerGraphIssue::unsupported_edge(std::string edge_id) {
  return with_text(Kind::UnsupportedEdge, std::move(edge_id));
}
TriggerGraphIssue TriggerGraphIssue::unsupported_kind(std::string kind) {
  return with_text(Kind::UnsupportedKind, std::move(kind));
}
TriggerGraphIssue TriggerGraphIssue::missing_target(std::string node_id) {
  return with_text(Kind::MissingTarget, std::move(node_id));
}
TriggerGraphIssue TriggerGraphIssue::malformed_action(std::string node_id, std::string reason) {
  TriggerGraphIssue issue = with_text(Kind::MalformedAction, std::move(node_id));
  issue.reason = std::move(reason);
  return issue;
}
TriggerGraphIssue TriggerGraphIssue::orphan(std::string node_id) {
  return with_text(Kind::Orphan, std::move(node_id));
}
TriggerGraphIssue TriggerGraphIssue::cycle() { return TriggerGraphIssue{}; }

std::string TriggerGraphIssue::debug_form() const {
  std::string out(kind_name(kind));
  switch (kind) {
    case Kind::Cycle:
      return out;
    case Kind::UnsupportedVersion:
      // For example, version 2 prints UnsupportedVersion(2).
      return out + "(" + std::to_string(schema_version) + ")";
    case Kind::MalformedAction:
      // A struct-like shape, MalformedAction { id: ..., reason: ... }, with each string passed
      // through text::debug_quoted.
      return out + " { id: " + text::debug_quoted(text) + ", reason: " + text::debug_quoted(reason) + " }";
    default:
      // Every other kind prints its text in parentheses, for example DuplicateNode(...) for a
      // repeated node id.
      return out + "(" + text::debug_quoted(text) + ")";
  }
}

std::string issues_debug_form(const std::vector<TriggerGraphIssue>& issues) {
  std::string out = "[";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    // A comma and space go only between items, so an empty list prints [] and a single issue
    // prints [X].
    if (i > 0) out += ", ";
    out += issues[i].debug_form();
  }
  out += "]";
  return out;
}

}  // namespace qm::trigger_graph
