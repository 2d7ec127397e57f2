#pragma once
// The failure of a load or save of the trigger-graph state: the document store's error, carried
// unchanged, or a graph of the document that failed validation.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "persistence/document_error.hpp"
#include "trigger_graph/issue.hpp"

namespace qm::trigger_graph {

class TriggerGraphError {
 public:
  struct Validation {
    std::vector<TriggerGraphIssue> issues;  // never empty
  };

  TriggerGraphError(persistence::DocumentError document) : value_(std::move(document)) {}
  TriggerGraphError(Validation validation) : value_(std::move(validation)) {}

  const persistence::DocumentError* document() const {
    return std::get_if<persistence::DocumentError>(&value_);
  }
  const Validation* validation() const { return std::get_if<Validation>(&value_); }

  // "trigger graph validation failed: [...]", or the document error's own display text.
  std::string display() const;
  // Validation([...]) or Document(<the document error's debug form>): what a failed start-up prints.
  std::string debug_form() const;
  // None for Validation; the document error's own source for Document.
  std::optional<std::string> source() const;

 private:
  std::variant<persistence::DocumentError, Validation> value_;
};

}  // namespace qm::trigger_graph
