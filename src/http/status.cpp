#include "http/status.hpp"

#include <utility>

#include "json/writer.hpp"
#include "net/query.hpp"
#include "runtime_pairing/pairing_state.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;

json::Value identity_value(const std::optional<workspace::ProjectIdentity>& identity) {
  if (!identity) return nullptr;
  return json::Object{
      {"projectId", identity->project_id},
      {"projectName", identity->project_name ? json::Value(*identity->project_name) : json::Value(nullptr)}};
}

}  // namespace

json::Value health_value() {
  return json::Object{{"ok", true}, {"runtime", std::string(kServiceRuntime)}, {"service", "quillmere"}};
}

net::Handler health_handler() {
  return [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json(200, json::write_compact(health_value()));
  };
}

net::Handler status_handler(app_state::AppState state, AuthoringAddress address) {
  return [state = std::move(state),
          address = std::move(address)](net::Request& req) -> asio::awaitable<net::Response> {
    auto query = parse_status_query(req.query);
    if (!query) co_return net::query_rejection(query.error());

    // A query identity is only reported: an invalid one falls back to the active workspace, and
    // neither switches anything.
    std::optional<workspace::ProjectIdentity> reported;
    if (auto named = workspace::parse_project_identity(query->project_id.value_or(""), query->project_name)) {
      reported = std::move(named).value();
    } else {
      reported = co_await workspace::current_workspace_identity(state.workspace_slots());
    }

    const RequestOrigin origin = request_origin(req.headers, address);
    const runtime_pairing::RuntimePairingStatus pairing = co_await state.pairing->status();

    json::Object answer = health_value().as_object();
    answer.insert_or_assign("address", json::Object{{"demoRoomUrl", origin.scheme + "://" + origin.host},
                                                    {"host", address.bind_ip},
                                                    {"port", static_cast<std::uint64_t>(address.port)}});
    answer.insert_or_assign("authoringUrl", build_authoring_url(origin, reported));
    answer.insert_or_assign("endpoints", json::Object{{"autosave", "/api/autosave"},
                                                      {"devices", "/api/devices"},
                                                      {"health", "/health"},
                                                      {"status", "/status"}});
    answer.insert_or_assign("runtimePairing", pairing.to_value());
    answer.insert_or_assign("workspace", identity_value(reported));
    co_return net::Response::json(200, json::write_compact(json::Value(std::move(answer))));
  };
}

}  // namespace qm::http
