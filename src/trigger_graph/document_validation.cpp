/*
 * Checks each present lane of a trigger-graph document with validate_trigger_graph and turns the
 * first non-empty issue list into a Validation error.
 */
#include "trigger_graph/document_validation.hpp"

#include <utility>

#include "trigger_graph/validation.hpp"

namespace qm::trigger_graph {

Expected<std::monostate, TriggerGraphError> validate_trigger_graph_document(
    const TriggerGraphDocument& document) {
  // Draft comes before published, so when both lanes fail only the draft's issues are reported.
  for (const auto* lane : {&document.draft, &document.published}) {
    if (!lane->has_value()) continue;
    auto issues = validate_trigger_graph((*lane)->graph);
    if (!issues.empty())
      return Unexpected(TriggerGraphError(TriggerGraphError::Validation{std::move(issues)}));
  }
  return std::monostate{};
}

}  // namespace qm::trigger_graph
