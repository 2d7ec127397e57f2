#pragma once
// The validation verdict of the published trigger graph, kept for the document it came from, so a
// press does not validate a show's whole graph again. The trigger-graph document's kind, revision
// and digest name its content: while the same document is in force the verdict cannot change,
// and any other document is validated afresh.
//
//   auto reading = co_await state.trigger_graph_slot->lock.lock_shared();
//   auto issues = road.published_check.issues_of(stored->kind, stored->revision, stored->sha256, lane.graph);
//   if (!issues.empty()) co_return blocked(issues);

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "trigger_graph/graph.hpp"
#include "trigger_graph/issue.hpp"

namespace qm::input {

class PublishedLaneCheck {
 public:
  // What validate_trigger_graph finds in `published` (none: valid), the published lane of the
  // trigger-graph document of that kind, revision and digest.
  std::vector<trigger_graph::TriggerGraphIssue> issues_of(std::string_view document_kind,
                                                          std::uint64_t document_revision,
                                                          std::string_view document_sha256,
                                                          const trigger_graph::TriggerGraph& published);

 private:
  std::mutex lock_;       // guards the two fields below; never held while a graph is validated
  std::string document_;  // kind, revision and digest of the document last validated; "" for none
  std::vector<trigger_graph::TriggerGraphIssue> issues_;
};

}  // namespace qm::input
