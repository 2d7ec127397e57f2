#pragma once
// Validation of both lanes of a trigger-graph state: the draft lane's graph when present, then
// the published one; the first lane with issues ends it with a Validation error carrying them.
// A state with neither lane is valid.

#include <variant>

#include "expected/expected.hpp"
#include "trigger_graph/error.hpp"
#include "trigger_graph/graph_document.hpp"

namespace qm::trigger_graph {

Expected<std::monostate, TriggerGraphError> validate_trigger_graph_document(
    const TriggerGraphDocument& document);

}  // namespace qm::trigger_graph
