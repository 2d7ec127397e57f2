#include "http/router.hpp"

#include <utility>

#include "http/admin/changes.hpp"
#include "http/admin/mappings.hpp"
#include "http/admin/overview.hpp"
#include "http/admin/registry.hpp"
#include "http/admin/scene.hpp"
#include "http/admin/trigger_graph.hpp"
#include "http/authoring_layers.hpp"
#include "http/registration.hpp"
#include "http/runtime_report.hpp"
#include "http/sessions.hpp"
#include "http/status.hpp"
#include "http/workspace_gate.hpp"
#include "input/input_endpoint.hpp"
#include "runtime_pairing/device_scan.hpp"
#include "runtime_pairing/runtime_endpoints.hpp"
#include "sketchfab/routes.hpp"
#include "templates/routes.hpp"

namespace qm::http {

// The authoring listener's route table, top to bottom in registration order. A path with several
// methods has them attached in the order written, which is the order a 405's Allow lists them.
// Lines marked "to come" are the table's rows whose handlers are not written yet; each takes its
// place here, in this order, when it is.
net::Router build_authoring_router(app_state::AppState state, AuthoringRouterOptions options) {
  const std::optional<std::filesystem::path> authoring_dir =
      state.config ? state.config->authoring_dir : std::nullopt;
  const std::string bind_ip = state.config ? state.config->authoring_ip : "0.0.0.0";
  const std::filesystem::path scene_document = state.config ? state.config->scene_path : "scene.doc";
  AdminAccess access{std::move(state), AllowedOrigins(options.authoring_port), std::move(options.now)};

  net::Router table;
  table.get("/health", health_handler());
  table.get("/status",
            status_handler(access.state.clone(), {.bind_ip = bind_ip, .port = options.authoring_port}));
  // GET /api/devices.
  table.merge(runtime_pairing::build_device_scan_router(access.state.pairing, options.env));
  // POST /api/autosave; GET /api/templates; POST /api/templates/{template_id}/instantiate;
  // POST, PUT /api/templates/{template_id}/customisations (one handler).
  table.merge(templates::build_template_routes(access.state.clone(), access.origins));
  // POST /v1/input.
  table.merge(input::build_input_router(access.state.clone()));
  // POST /v1/register.
  table.merge(build_registration_router(access.state.clone()));
  // POST /v1/runtime/ack, POST /v1/runtime/state.
  table.merge(build_runtime_report_router(access.state.clone()));

  // GET, POST /api/admin/session (one handler); DELETE /api/admin/session.
  table.merge(build_session_router(access));

  table.get("/admin/registry", admin_registry_handler(access.state.clone()));
  table.patch("/admin/registry/buttons/{button_uuid}/mode", admin_button_mode_handler(access.state.clone()));
  table.get("/admin/detail", admin_detail_handler(access.state.clone(), access.state.dispatcher->tracker,
                                                  options.authoring_port));
  table.get("/admin/diagnostics", admin_diagnostics_handler(access.state.clone()));
  table.get("/admin/changes", admin_changes_handler(access.state.changes));
  table.post("/admin/reconcile", admin_reconcile_handler(access.state.clone()));
  // GET /admin/runtime/discovery and GET, PUT, DELETE /admin/runtime.
  table.merge(runtime_pairing::build_runtime_router(access.state.pairing));
  // GET, PUT /admin/scene; GET /admin/scene/objects; PATCH /admin/scene/objects/{object_id}/transform.
  table.merge(build_scene_admin_router(access.state.clone()));
  // GET, PUT /admin/mappings/draft; GET /admin/mappings/published; POST /admin/publish.
  table.merge(build_mappings_admin_router(access.state.clone()));
  // GET, PUT, POST /api/admin/trigger-graph.
  table.merge(build_trigger_graph_router(access.state.clone()));

  // Model search, import and optimization (/api/admin/sketchfab/...): merged outside CORS and the
  // 1 MiB limit, with their own state and limit.
  net::Router model_import = sketchfab::build_sketchfab_router(
      {.scene_document = scene_document,
       .env = std::move(options.env),
       .runtime = {.tasks = access.state.tasks, .blocking = access.state.blocking}});

  return wrap_authoring_routes(std::move(table), std::move(model_import), access, authoring_dir,
                               workspace_identity_layer(access.state.clone()));
}

}  // namespace qm::http
