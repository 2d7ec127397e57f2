#pragma once
// Why a workspace's documents could not be loaded, and so why a switch to it failed: the first
// document that failed, with its own error. The display text is that error's own text, which the
// workspace gate's 409 answer carries.

#include <string>
#include <variant>

#include "persistence/document_error.hpp"
#include "registry/ifx_load_error.hpp"
#include "trigger_graph/error.hpp"

namespace qm::workspace {

class WorkspaceLoadError {
 public:
  enum class Document { Registry, Mappings, Scene, TriggerGraph };

  explicit WorkspaceLoadError(registry::IfxLoadError error)
      : document_(Document::Registry), error_(std::move(error)) {}
  WorkspaceLoadError(Document document, persistence::DocumentError error)
      : document_(document), error_(std::move(error)) {}
  explicit WorkspaceLoadError(trigger_graph::TriggerGraphError error)
      : document_(Document::TriggerGraph), error_(std::move(error)) {}

  Document document() const { return document_; }
  std::string display() const;

 private:
  Document document_;
  std::variant<registry::IfxLoadError, persistence::DocumentError, trigger_graph::TriggerGraphError> error_;
};

}  // namespace qm::workspace
