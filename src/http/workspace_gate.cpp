#include "http/workspace_gate.hpp"

#include <string>
#include <utility>

#include "http/workspace_identity.hpp"

namespace qm::http {

net::Layer workspace_identity_layer(app_state::AppState state) {
  return [state = std::move(state)](net::Request& req,
                                    const net::Next& next) -> boost::asio::awaitable<net::Response> {
    if (!workspace_identity_applies(req.path)) co_return co_await next(req);
    Expected<workspace::ProjectIdentity, std::string> identity =
        request_workspace_identity(req.headers, req.query);
    if (!identity) co_return workspace_identity_required_response(identity.error());
    // The captured handle is shared by every request at once; the switch gets one of its own.
    app_state::AppState request_state = state.clone();
    Expected<void, std::string> switched = co_await workspace::switch_workspace(request_state, *identity);
    if (!switched) {
      const std::string message = std::string(kWorkspacePersistenceFailed) + switched.error();
      co_return workspace_identity_required_response(message);
    }
    co_return co_await next(req);
  };
}

boost::asio::awaitable<Expected<workspace::WorkspaceLease, net::Response>> enter_request_workspace(
    app_state::AppState& state, const net::Request& req) {
  Expected<workspace::ProjectIdentity, std::string> identity =
      request_workspace_identity(req.headers, req.query);
  if (!identity) co_return Unexpected(workspace_identity_required_response(identity.error()));
  Expected<workspace::WorkspaceLease, std::string> lease =
      co_await workspace::enter_workspace(state, *identity);
  if (!lease) {
    const std::string message = std::string(kWorkspacePersistenceFailed) + lease.error();
    co_return Unexpected(workspace_identity_required_response(message));
  }
  co_return std::move(*lease);
}

}  // namespace qm::http
