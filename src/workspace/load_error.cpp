#include "workspace/load_error.hpp"

namespace qm::workspace {

std::string WorkspaceLoadError::display() const {
  if (const auto* registry = std::get_if<registry::IfxLoadError>(&error_)) return registry->message();
  if (const auto* graph = std::get_if<trigger_graph::TriggerGraphError>(&error_)) return graph->display();
  return std::get<persistence::DocumentError>(error_).display();
}

}  // namespace qm::workspace
