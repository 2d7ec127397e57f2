#include "trigger_graph/store.hpp"

#include <utility>

#include "trigger_graph/document_validation.hpp"
#include "trigger_graph/validation.hpp"

namespace qm::trigger_graph {
namespace {

using persistence::DocumentError;
using Loaded = Expected<std::optional<TriggerGraphState>, TriggerGraphError>;

Loaded document_failure(DocumentError error) { return Unexpected(TriggerGraphError(std::move(error))); }

// The older kind's data is one bare graph; both lanes take it, at the envelope's revision and time.
Loaded load_older_kind(const std::filesystem::path& path) {
  auto bytes = persistence::read_document_bytes(path);
  if (!bytes) return document_failure(bytes.error());
  if (!*bytes) return std::optional<TriggerGraphState>{};
  auto older = persistence::parse_document<TriggerGraph>(**bytes);
  if (!older) return document_failure(older.error());
  if (older->kind != kTriggerGraphOlderKind) {
    return document_failure(DocumentError::Kind{std::string(kTriggerGraphOlderKind), older->kind});
  }
  if (trigger_graph_checksum(older->data) != older->sha256) {
    return document_failure(DocumentError::Checksum{});
  }
  if (auto issues = validate_trigger_graph(older->data); !issues.empty()) {
    return Unexpected(TriggerGraphError(TriggerGraphError::Validation{std::move(issues)}));
  }
  const TriggerGraphRevision lane{older->revision, older->updated_at_utc, std::move(older->data)};
  return std::optional<TriggerGraphState>(
      TriggerGraphState{std::string(kTriggerGraphStateKind), older->revision, older->updated_at_utc,
                        std::move(older->sha256), TriggerGraphDocument{lane, lane}});
}

}  // namespace

Loaded load_trigger_graph_document_blocking(const std::filesystem::path& path) {
  auto bytes = persistence::read_document_bytes(path);
  if (!bytes) return document_failure(bytes.error());
  if (!*bytes) return std::optional<TriggerGraphState>{};
  auto state = persistence::parse_document<TriggerGraphDocument>(**bytes);
  if (!state || state->kind != kTriggerGraphStateKind) return load_older_kind(path);
  // The checksum is taken over the record as read (declared member order), never the file's bytes.
  if (trigger_graph_document_checksum(state->data) != state->sha256) {
    return document_failure(DocumentError::Checksum{});
  }
  if (auto valid = validate_trigger_graph_document(state->data); !valid) {
    return Unexpected(std::move(valid).error());
  }
  return std::optional<TriggerGraphState>(std::move(*state));
}

}  // namespace qm::trigger_graph
