#include "http/admin/registry.hpp"

#include <algorithm>
#include <utility>

#include "http/api_error.hpp"
#include "http/security.hpp"
#include "input/button_mode_state.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "net/json_body.hpp"
#include "net/query.hpp"
#include "registry/store.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;

struct ButtonModeRequest {
  std::string mode;
};

const json::Record<ButtonModeRequest>& json_description(std::type_identity<ButtonModeRequest>) {
  static const json::Record<ButtonModeRequest> record{"ButtonModeRequest",
                                                      {json::field("mode", &ButtonModeRequest::mode)}};
  return record;
}

net::Response ok_json(json::Object body) {
  return net::Response::json(200, json::write_compact(json::Value(body)));
}

net::Response refuse(unsigned status, std::string message) {
  return ApiError{status, std::move(message)}.into_response();
}

}  // namespace

net::Handler admin_reconcile_handler(app_state::AppState state) {
  return [state = std::move(state)](net::Request& req) mutable -> asio::awaitable<net::Response> {
    if (!is_loopback_peer(req.peer)) co_return refuse(403, std::string(kLoopbackAccessRequired));
    if (!state.config->ifx_path) co_return refuse(400, "QUILLMERE_IFX_PATH is not configured");

    // The same two paths as the watcher, whatever workspace is active; held through the publish.
    auto writing = co_await state.registry->lock_writers();
    auto refreshed = co_await registry::refresh_registry_from_ifx(
        writing, *state.blocking, *state.config->ifx_path, state.config->registry_path);
    if (!refreshed) co_return refuse(400, refreshed.error().message());
    const std::uint64_t active = refreshed->active_buttons();
    state.registry->replace(writing, std::move(refreshed).value());
    events::publish_change(state.changes, "registry", json::Object{{"activeButtons", active}});
    co_return ok_json(json::Object{{"activeButtons", active}, {"ok", true}});
  };
}

net::Handler admin_button_mode_handler(app_state::AppState state) {
  return [state = std::move(state)](net::Request& req) mutable -> asio::awaitable<net::Response> {
    auto button_text = net::path_param(req, "button_uuid");
    if (!button_text) co_return std::move(button_text).rejection();
    auto button_uuid = text::Uuid::parse(*button_text);
    if (!button_uuid) co_return net::Response::text(400, "Invalid URL: " + button_uuid.error());
    net::Extracted<ButtonModeRequest> body = net::extract_json<ButtonModeRequest>(req);
    if (!body) co_return std::move(body).rejection();

    if (!is_loopback_peer(req.peer)) co_return refuse(403, std::string(kLoopbackAccessRequired));
    std::optional<std::string> mode = input::parse_button_mode(body->mode);
    if (!mode) co_return refuse(400, "mode must be 'momentary' or 'toggle'");

    // The workspace first (no switch can run while the lease is held), then the registry writers
    // from the snapshot through the save: the change lands in the registry it was made on, and in
    // that workspace's registry.doc.
    std::optional<workspace::WorkspaceLease> lease =
        co_await workspace::hold_active_workspace(state.workspace_slots());
    auto writing = co_await state.registry->lock_writers();
    std::optional<registry::ProjectRegistry> changed = state.registry->snapshot();
    if (!changed) co_return refuse(409, "registry has not been reconciled");
    auto button = std::find_if(changed->buttons.begin(), changed->buttons.end(), [&](const auto& candidate) {
      return candidate.uuid == *button_uuid && !candidate.tombstoned;
    });
    if (button == changed->buttons.end())
      co_return refuse(409, "button is not active in the current registry");
    button->mode = *mode;
    if (!lease) co_return refuse(409, "workspace identity is required");

    auto saved = co_await registry::store_registry_document(writing, *state.blocking, lease->paths().registry,
                                                            *changed);
    if (!saved) co_return refuse(500, saved.error().message());
    const std::string project_uuid = changed->project_uuid.to_string();
    state.registry->replace(writing, std::move(changed));
    {
      // Every toggle starts again from off: the modes the input path decided on are stale.
      auto resetting = co_await state.button_modes->lock.lock();
      state.button_modes->value.reset();
    }
    const std::string button_text_out = button_uuid->to_string();
    events::publish_change(
        state.changes, "registry",
        json::Object{{"buttonUuid", button_text_out}, {"mode", *mode}, {"projectUuid", project_uuid}});
    co_return ok_json(json::Object{{"buttonUuid", button_text_out},
                                   {"mode", *mode},
                                   {"ok", true},
                                   {"projectUuid", project_uuid},
                                   {"revision", saved->revision}});
  };
}

}  // namespace qm::http
