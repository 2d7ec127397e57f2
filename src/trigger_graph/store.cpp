#include "trigger_graph/store.hpp"

#include <cstdint>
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

std::filesystem::path trigger_graph_backup_path(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup += ".bak";
  return backup;
}

Expected<TriggerGraphState, TriggerGraphError> save_trigger_graph_document_blocking(
    const std::filesystem::path& path, const TriggerGraphDocument& document, std::uint64_t previous_revision,
    const persistence::AtomicWriteFault& fault) {
  if (auto valid = validate_trigger_graph_document(document); !valid)
    return Unexpected(std::move(valid).error());
  // Refused before the backup: a save that cannot land must not replace the backup either.
  if (previous_revision == UINT64_MAX)
    return Unexpected(TriggerGraphError(DocumentError::revision_exhausted()));

  auto existing = persistence::read_document_bytes(path);
  if (!existing) return Unexpected(TriggerGraphError(existing.error()));
  if (*existing) {
    auto backed_up = persistence::write_document_bytes(trigger_graph_backup_path(path), **existing, fault);
    if (!backed_up) return Unexpected(TriggerGraphError(backed_up.error()));
  }

  persistence::EnvelopeFields fields{std::string(kTriggerGraphStateKind), previous_revision + 1,
                                     text::UtcTime::now(), trigger_graph_document_checksum(document)};
  // The data keeps the stored number form (exponents with their sign), the form the checksum covers.
  const std::string bytes = persistence::write_envelope(
      fields, [&](json::Writer& writer) { write_trigger_graph_document_data(writer, document); },
      json::ExponentSign::Always);
  if (auto written = persistence::write_document_bytes(path, bytes, fault); !written) {
    return Unexpected(TriggerGraphError(written.error()));
  }
  return TriggerGraphState{std::move(fields.kind), fields.revision, fields.updated_at_utc,
                           std::move(fields.sha256), document.clone()};
}

boost::asio::awaitable<Expected<TriggerGraphState, TriggerGraphError>> save_trigger_graph_document(
    async::BlockingPool& pool, const std::filesystem::path& path, const TriggerGraphDocument& document,
    std::uint64_t previous_revision) {
  auto outcome = co_await async::run_blocking(
      pool, [&] { return save_trigger_graph_document_blocking(path, document, previous_revision); });
  if (!outcome) {
    co_return Unexpected(TriggerGraphError(DocumentError(DocumentError::Join{outcome.error().message()})));
  }
  co_return std::move(*outcome);
}

}  // namespace qm::trigger_graph
