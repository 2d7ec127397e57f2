// POST /api/templates/{template_id}/instantiate: the template's scene becomes the project's
// scene.doc, recorded in its workspace autosave, and, for the active project, the scene in memory.

#include <optional>
#include <string>
#include <utility>

#include "app_state/slot_update.hpp"
#include "domain/scene.hpp"
#include "http/workspace_identity.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "net/json_body.hpp"
#include "net/query.hpp"
#include "persistence/document_io.hpp"
#include "templates/catalogue.hpp"
#include "templates/routes.hpp"
#include "templates/scene_builder.hpp"
#include "templates/side_documents.hpp"
#include "workspace/manager.hpp"

namespace qm::templates {

struct InstantiateRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  json::Value customisations;  // null when absent
};

inline const json::Record<InstantiateRequest>& json_description(std::type_identity<InstantiateRequest>) {
  static const json::Record<InstantiateRequest> record{
      "InstantiateRequest",
      {
          json::field("projectId", &InstantiateRequest::project_id),
          json::field("projectName", &InstantiateRequest::project_name),
          json::field("customisations", &InstantiateRequest::customisations, json::Value()),
      }};
  return record;
}

namespace {

net::Response answer(unsigned status, json::Object body) {
  return net::Response::json(status, json::write_compact(json::Value(std::move(body))));
}

net::Response instantiate_failed() {
  return answer(500, json::Object{{"error", "templateInstantiateFailed"}});
}

// Only the body's projectId and projectName may name the project (never a nested workspace).
Expected<workspace::ProjectIdentity, net::Response> resolve_instantiate_identity(
    const net::Headers& headers, const InstantiateRequest& request) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
  };
  const json::Value carrier = json::Object{{"projectId", text_or_null(request.project_id)},
                                           {"projectName", text_or_null(request.project_name)}};
  auto identity = http::read_body_workspace_identity(headers, carrier);
  if (!identity) {
    return Unexpected(
        http::workspace_identity_required_response(http::workspace_identity_message(identity.error())));
  }
  return std::move(*identity);
}

struct SavedInstantiation {
  std::uint64_t scene_revision = 0;
  std::optional<std::uint64_t> autosave_revision;  // none when the autosave write failed
};

// Run with the scene slot's write lock held: the revision read, the scene save and the autosave
// write happen with no other scene writer in between. Fails only when scene.doc could not be read
// for a reason other than its content, or not saved; then nothing was written.
boost::asio::awaitable<Expected<SavedInstantiation, net::Response>> write_instantiation(
    const TemplateRoutesContext& context, const workspace::WorkspacePaths& paths, const json::Value& scene,
    const json::Value& autosave) {
  app_state::AppState state = context.state.clone();
  auto stored = co_await persistence::load_scene_document(*state.blocking, paths.scene);
  std::uint64_t current = 0;
  if (stored) {
    if (*stored) current = (*stored)->revision;
  } else if (stored.error().io() != nullptr || stored.error().join() != nullptr) {
    // A file that exists but cannot be read is not known to be replaceable: keep it.
    co_return Unexpected(instantiate_failed());
  }
  // A file whose content is not a scene document (JSON, kind, checksum) is replaced from revision 0.
  auto saved_scene = co_await persistence::save_scene_document(*state.blocking, paths.scene, scene, current);
  if (!saved_scene) co_return Unexpected(instantiate_failed());

  SavedInstantiation saved{*saved_scene, std::nullopt};
  auto saved_autosave = co_await overwrite_value_document(
      *state.blocking, *context.document_locks, autosave_document_path(paths.dir), kAutosaveKind, autosave);
  if (saved_autosave) saved.autosave_revision = *saved_autosave;
  co_return saved;
}

}  // namespace

boost::asio::awaitable<net::Response> post_api_templates_instantiate(const TemplateRoutesContext& context,
                                                                     const net::Request& req) {
  if (auto refused = write_access_refusal(context, req)) co_return std::move(*refused);
  app_state::AppState state = context.state.clone();
  net::Extracted<std::string> template_id = net::path_param(req, "template_id");
  if (!template_id) co_return std::move(template_id).rejection();
  net::Extracted<InstantiateRequest> request = net::extract_json<InstantiateRequest>(req);
  if (!request) co_return std::move(request).rejection();

  auto identity = resolve_instantiate_identity(req.headers, *request);
  if (!identity) co_return std::move(identity.error());

  const std::vector<TemplateDefinition> catalogue =
      co_await load_templates(*state.blocking, state.config->data_dir);
  const TemplateDefinition* chosen = find_template(catalogue, *template_id);
  if (chosen == nullptr)
    co_return answer(404, json::Object{{"error", "templateNotFound"}, {"templateId", *template_id}});

  json::Value scene = build_template_scene(*chosen, identity->project_id);
  if (auto invalid = domain::validate_scene(scene)) {
    co_return answer(400, json::Object{{"error", "invalidTemplateScene"}, {"message", invalid->display()}});
  }
  const workspace::WorkspacePaths paths =
      workspace::workspace_paths(state.config->data_dir, identity->project_id);
  json::Value workspace = workspace_object(*identity);
  const json::Value autosave = json::Object{{"customisations", request->customisations},
                                            {"scene", scene},
                                            {"source", "templateInstantiate"},
                                            {"templateId", chosen->id},
                                            {"workspace", workspace}};

  // Lock order as every scene writer: the workspace gate (shared), then the scene slot. The gate
  // is held even while no workspace is active, so no switch can load this project's scene.doc
  // between the save below and the slot update, and the active project cannot change meanwhile.
  auto holding = co_await state.workspace_gate->lock_shared();
  const std::optional<workspace::ProjectIdentity> active =
      co_await workspace::current_workspace_identity(state.workspace_slots());
  const bool project_is_active = active && active->project_id == identity->project_id;

  std::optional<SavedInstantiation> saved;
  if (project_is_active) {
    // The slot takes the new scene as soon as scene.doc holds it, whatever the autosave gives.
    auto updated = co_await app_state::update_slot(
        *state.scene_slot,
        [&](const app_state::SceneSlot&)
            -> boost::asio::awaitable<Expected<app_state::SceneSlot, net::Response>> {
          auto written = co_await write_instantiation(context, paths, scene, autosave);
          if (!written) co_return Unexpected(std::move(written.error()));
          saved = *written;
          co_return app_state::SceneSlot{scene, written->scene_revision};
        });
    if (!updated) co_return std::move(updated.error());
  } else {
    auto writing = co_await state.scene_slot->lock.lock();
    auto written = co_await write_instantiation(context, paths, scene, autosave);
    if (!written) co_return std::move(written.error());
    saved = *written;
  }
  holding.unlock();

  if (!saved->autosave_revision) co_return answer(500, json::Object{{"error", "templateAutosaveFailed"}});
  const json::Value* objects = scene.find("objects");
  const std::uint64_t object_count =
      objects != nullptr && objects->is_array() ? objects->as_array().size() : 0;
  co_return answer(200, json::Object{{"autosaveRevision", *saved->autosave_revision},
                                     {"objectCount", object_count},
                                     {"ok", true},
                                     {"sceneRevision", saved->scene_revision},
                                     {"templateId", chosen->id},
                                     {"workspace", std::move(workspace)}});
}

}  // namespace qm::templates
