/*
 * Renders a trigger-graph error as text: the issue list for a validation failure, otherwise the
 * carried document error's own text.
 */
#include "trigger_graph/error.hpp"

namespace qm::trigger_graph {

std::string TriggerGraphError::display() const {
  if (const auto* failed = validation()) {
    return "trigger graph validation failed: " + issues_debug_form(failed->issues);
  }
  // The variant has only two alternatives, so when it holds no Validation this pointer is never
  // null.
  return document()->display();
}

std::string TriggerGraphError::debug_form() const {
  if (const auto* failed = validation()) return "Validation(" + issues_debug_form(failed->issues) + ")";
  return "Document(" + document()->debug_form() + ")";
}

std::optional<std::string> TriggerGraphError::source() const {
  if (validation() != nullptr) return std::nullopt;
  return document()->source();
}

}  // namespace qm::trigger_graph
