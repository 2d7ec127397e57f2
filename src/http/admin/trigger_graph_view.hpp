#pragma once
// What the trigger-graph endpoints read and answer: the PUT and POST bodies, the view every
// success answers with, and the one mapping of store failures to answers.
//
//   net::Extracted<SaveDraftRequest> body = net::extract_json<SaveDraftRequest>(req);
//   TriggerGraphView view = build_trigger_graph_view(state_copy, std::move(fallback));
//   co_return net::Response::json(200, write_trigger_graph_view(view));
//   ...
//   if (!saved) co_return convert_trigger_graph_error(saved.error()).into_response();

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/button_mapping.hpp"
#include "http/api_error.hpp"
#include "json/record.hpp"
#include "registry/project_registry.hpp"
#include "text/rfc3339.hpp"
#include "trigger_graph/error.hpp"
#include "trigger_graph/graph.hpp"
#include "trigger_graph/store.hpp"

namespace qm::http {

// PUT body: the graph to keep as the draft lane, and the document revision the author last saw
// (0 when they saw none).
struct SaveDraftRequest {
  trigger_graph::TriggerGraph graph;
  std::uint64_t expected_revision = 0;
};

// POST body: the document revision the author last saw.
struct PublishRequest {
  std::uint64_t expected_revision = 0;
};

const json::Record<SaveDraftRequest>& json_description(std::type_identity<SaveDraftRequest>);
const json::Record<PublishRequest>& json_description(std::type_identity<PublishRequest>);

struct PublishedRevisionView {
  std::uint64_t revision = 0;  // the published lane's own revision
  text::UtcTime published_at_utc;
};

struct TriggerGraphView {
  std::uint64_t revision = 0;  // the document's; 0 without a document
  trigger_graph::TriggerGraph draft;
  std::optional<PublishedRevisionView> published;
};

// `draft` is the draft lane's graph, else the published lane's, else `fallback` (no document, or
// one with neither lane).
TriggerGraphView build_trigger_graph_view(const std::optional<trigger_graph::TriggerGraphState>& state,
                                          trigger_graph::TriggerGraph fallback);

// {"revision":..,"draft":<graph>,"published":null|{"revision":..,"publishedAtUtc":".."}}, compact.
// publishedAtUtc ends in "+00:00" with no fraction or 3, 6 or 9 digits.
std::string write_trigger_graph_view(const TriggerGraphView& view);

// The graph GET shows while nothing is stored: the draft mappings migrated (the published ones
// when there are no draft mappings), named "graph." + the active registry's project UUID, or
// "graph.quillmere" without an active registry.
trigger_graph::TriggerGraph fallback_trigger_graph(
    const domain::MappingSet& mappings, const std::optional<registry::ProjectRegistry>& active_registry);

// Validation: 400 with the issue list ("[Orphan(\"t\"), Cycle]"); a document failure: 500 with its
// own text.
ApiError convert_trigger_graph_error(const trigger_graph::TriggerGraphError& error);

}  // namespace qm::http
