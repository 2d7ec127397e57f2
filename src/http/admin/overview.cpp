#include "http/admin/overview.hpp"

#include <utility>
#include <vector>

#include "domain/button_mapping_output.hpp"
#include "http/admin_credentials.hpp"
#include "http/api_error.hpp"
#include "json/writer.hpp"
#include "registry/project_registry.hpp"
#include "runtime_pairing/pairing_state.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;

net::Response ok_value(const json::Value& value) {
  return net::Response::json(200, json::write_compact(value));
}

net::Response loopback_refusal() {
  return ApiError{403, std::string(kLoopbackAccessRequired)}.into_response();
}

json::Value diagnostics_value(const app_state::AppState& state) {
  return diagnostics::diagnostics_entry_to_value(state.diagnostics.snapshot());
}

json::Value registry_value(const app_state::AppState& state) {
  return registry::ProjectRegistry::to_value(state.registry->snapshot());
}

}  // namespace

json::Value scene_project_uuid_value(const std::optional<json::Value>& scene) {
  if (!scene) return nullptr;
  const json::Value* uuid = scene->find("projectUuid");
  if (!uuid || !uuid->is_string()) return nullptr;
  return *uuid;
}

net::Handler admin_diagnostics_handler(app_state::AppState state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
    co_return ok_value(diagnostics_value(state));
  };
}

net::Handler admin_registry_handler(app_state::AppState state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
    co_return ok_value(registry_value(state));
  };
}

net::Handler admin_detail_handler(app_state::AppState state,
                                  std::shared_ptr<dispatch::DispatchTrackerSlot> tracker,
                                  std::uint16_t authoring_port) {
  return [state = std::move(state), tracker = std::move(tracker),
          authoring_port](net::Request& req) -> asio::awaitable<net::Response> {
    if (!is_loopback_peer(req.peer)) co_return loopback_refusal();

    // One lock at a time, each released before the next: the view may mix moments, but never
    // waits on one writer while holding what another needs.
    domain::MappingSet mappings;
    {
      auto reading = co_await state.mapping_slot->lock.lock_shared();
      mappings = state.mapping_slot->value.mappings;
    }
    json::Value scene_project_uuid;
    {
      auto reading = co_await state.scene_slot->lock.lock_shared();
      scene_project_uuid = scene_project_uuid_value(state.scene_slot->value.scene);
    }
    const runtime_pairing::RuntimePairingStatus pairing = co_await state.pairing->status();
    json::Value dispatches;
    {
      auto holding = co_await tracker->lock.lock();
      dispatches = tracker->tracker.summarize_runtime_dispatch().to_value();
    }
    json::Value registry = registry_value(state);

    json::Object mapping_lists;
    domain::add_mapping_list_member(mapping_lists, "draft", mappings.draft);
    domain::add_mapping_list_member(mapping_lists, "published", mappings.published);
    json::Object detail{
        {"diagnostics", diagnostics_value(state)},
        {"health", json::Object{{"ok", true}, {"port", static_cast<std::uint64_t>(authoring_port)}}},
        {"mappings", std::move(mapping_lists)},
        {"registry", std::move(registry)},
        {"runtime", pairing.to_value()},
        {"runtimeDispatch", std::move(dispatches)},
        {"sceneProjectUuid", std::move(scene_project_uuid)},
    };
    co_return ok_value(json::Value(std::move(detail)));
  };
}

}  // namespace qm::http
