#include "http/workspace_gate.hpp"

#include <string>
#include <utility>

#include "http/workspace_identity.hpp"

namespace qm::http {
namespace {

// The one answer to a workspace that could not be loaded.
net::Response workspace_load_failed(const workspace::WorkspaceLoadError& error) {
  return workspace_identity_required_response(std::string(kWorkspacePersistenceFailed) + error.display());
}

}  // namespace

net::Layer workspace_identity_layer(app_state::AppState state) {
  return [state = std::move(state)](net::Request& req,
                                    const net::Next& next) -> boost::asio::awaitable<net::Response> {
    if (!workspace_identity_applies(req.path)) co_return co_await next(req);
    Expected<workspace::ProjectIdentity, std::string> identity =
        request_workspace_identity(req.headers, req.query);
    if (!identity) co_return workspace_identity_required_response(identity.error());
    auto switched = co_await workspace::switch_workspace(state.workspace_slots(), std::move(*identity));
    if (!switched) co_return workspace_load_failed(switched.error());
    co_return co_await next(req);
  };
}

boost::asio::awaitable<Expected<workspace::WorkspaceLease, net::Response>> enter_request_workspace(
    app_state::AppState& state, const net::Request& req) {
  Expected<workspace::ProjectIdentity, std::string> identity =
      request_workspace_identity(req.headers, req.query);
  if (!identity) co_return Unexpected(workspace_identity_required_response(identity.error()));
  auto lease = co_await workspace::enter_workspace(state.workspace_slots(), std::move(*identity));
  if (!lease) co_return Unexpected(workspace_load_failed(lease.error()));
  co_return std::move(*lease);
}

}  // namespace qm::http
