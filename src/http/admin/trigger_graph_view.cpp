#include "http/admin/trigger_graph_view.hpp"

#include <utility>

#include "json/writer.hpp"
#include "trigger_graph/issue.hpp"
#include "trigger_graph/migration.hpp"

namespace qm::http {

const json::Record<SaveDraftRequest>& json_description(std::type_identity<SaveDraftRequest>) {
  static const json::Record<SaveDraftRequest> record{
      "SaveDraftRequest",
      {json::field("graph", &SaveDraftRequest::graph),
       json::field("expectedRevision", &SaveDraftRequest::expected_revision)}};
  return record;
}

const json::Record<PublishRequest>& json_description(std::type_identity<PublishRequest>) {
  static const json::Record<PublishRequest> record{
      "PublishRequest", {json::field("expectedRevision", &PublishRequest::expected_revision)}};
  return record;
}

TriggerGraphView build_trigger_graph_view(const std::optional<trigger_graph::TriggerGraphState>& state,
                                          trigger_graph::TriggerGraph fallback) {
  TriggerGraphView view;
  if (!state) {
    view.draft = std::move(fallback);
    return view;
  }
  view.revision = state->revision;
  const trigger_graph::TriggerGraphDocument& lanes = state->data;
  if (lanes.draft) {
    view.draft = lanes.draft->graph.clone();
  } else if (lanes.published) {
    view.draft = lanes.published->graph.clone();
  } else {
    view.draft = std::move(fallback);
  }
  if (lanes.published)
    view.published = PublishedRevisionView{lanes.published->revision, lanes.published->updated_at_utc};
  return view;
}

std::string write_trigger_graph_view(const TriggerGraphView& view) {
  std::string out;
  // The graph keeps the number form it is stored in.
  json::Writer writer(out, json::Style::Compact, json::ExponentSign::Always);
  writer.begin_object();
  writer.key("revision");
  writer.unsigned_integer(view.revision);
  writer.key("draft");
  json::Codec<trigger_graph::TriggerGraph>::write(writer, view.draft);
  writer.key("published");
  if (view.published) {
    writer.begin_object();
    writer.key("revision");
    writer.unsigned_integer(view.published->revision);
    writer.key("publishedAtUtc");
    writer.string(text::format_rfc3339(view.published->published_at_utc, text::UtcSuffix::ZeroOffset));
    writer.end_object();
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

trigger_graph::TriggerGraph fallback_trigger_graph(
    const domain::MappingSet& mappings, const std::optional<registry::ProjectRegistry>& active_registry) {
  std::string graph_id =
      active_registry ? "graph." + active_registry->project_uuid.to_string() : "graph.quillmere";
  const std::vector<domain::ButtonMapping>& source =
      mappings.draft.empty() ? mappings.published : mappings.draft;
  return trigger_graph::migrate_button_mappings_to_trigger_graph(std::move(graph_id),
                                                                 "Migrated button mappings", source);
}

ApiError convert_trigger_graph_error(const trigger_graph::TriggerGraphError& error) {
  if (const auto* failed = error.validation())
    return ApiError{400, trigger_graph::issues_debug_form(failed->issues)};
  return ApiError{500, error.document()->display()};
}

}  // namespace qm::http
