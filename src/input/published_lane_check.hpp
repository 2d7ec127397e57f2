#pragma once
// The validation verdict and the index of the published trigger graph, kept for the document they
// came from, so a press neither validates nor indexes a show's whole graph again. The
// trigger-graph document's kind, revision and digest name its content: while the same document is
// in force neither can change, and any other document is checked afresh. The index holds
// positions, so it serves every copy of that document's graph.
//
//   auto reading = co_await state.trigger_graph_slot->lock.lock_shared();
//   auto lane = road.published_check.check(stored->kind, stored->revision, stored->sha256, published.graph);
//   if (!lane->issues.empty()) co_return blocked(lane->issues);
//   use(lane->index);

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "trigger_graph/graph.hpp"
#include "trigger_graph/graph_index.hpp"
#include "trigger_graph/issue.hpp"

namespace qm::input {

struct CheckedLane {
  std::vector<trigger_graph::TriggerGraphIssue> issues;  // none: valid
  trigger_graph::GraphIndex index;
};

class PublishedLaneCheck {
 public:
  // What validate_trigger_graph finds in `published`, and its index: the published lane of the
  // trigger-graph document of that kind, revision and digest.
  std::shared_ptr<const CheckedLane> check(std::string_view document_kind, std::uint64_t document_revision,
                                           std::string_view document_sha256,
                                           const trigger_graph::TriggerGraph& published);

 private:
  std::mutex lock_;       // guards the two fields below; never held while a graph is checked
  std::string document_;  // kind, revision and digest of the document last checked; "" for none
  std::shared_ptr<const CheckedLane> lane_;
};

}  // namespace qm::input
