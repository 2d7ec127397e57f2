#include "http/admin/overview.hpp"

#include <utility>
#include <vector>

#include "http/admin_credentials.hpp"
#include "http/api_error.hpp"
#include "json/writer.hpp"
#include "registry/project_registry.hpp"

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

}  // namespace qm::http
