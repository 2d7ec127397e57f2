#pragma once
// Whether a trigger graph may be stored or published, and everything that is wrong with it in the
// order found: the schema version (alone), then nodes in order, edges in order, orphans in byte
// order of their ids, then at most one cycle. Pure; never fails.
//
//   std::vector<TriggerGraphIssue> issues = validate_trigger_graph(graph);
//   if (!issues.empty()) return bad_request(issues_debug_form(issues));

#include <array>
#include <string_view>
#include <vector>

#include "trigger_graph/graph.hpp"
#include "trigger_graph/issue.hpp"

namespace qm::trigger_graph {

// The accepted kinds, compared byte for byte. "delay" and "custom" are in both lists.
extern const std::array<std::string_view, 24> kTriggerKinds;
extern const std::array<std::string_view, 25> kActionKinds;

// Empty when the graph is valid.
std::vector<TriggerGraphIssue> validate_trigger_graph(const TriggerGraph& graph);

}  // namespace qm::trigger_graph
