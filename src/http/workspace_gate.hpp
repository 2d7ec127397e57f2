#pragma once
// The workspace gate: requests on the scene and trigger-graph paths must name their project
// (workspace_identity.hpp); the gate refuses them with 409 when they do not, and otherwise switches
// the active workspace to it before the handler runs.
//
//   router.layer(workspace_identity_layer(state.clone()));   // inside admin security, outside CORS
//
// The gate holds no lock while the handler runs, so another request may switch away in between. A
// handler that saves must therefore hold the workspace its own request named:
//
//   auto lease = co_await enter_request_workspace(state, req);
//   if (!lease) co_return std::move(lease.error());          // the 409 answer
//   ... save into lease->paths() ...                          // no switch runs until `lease` ends

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.hpp"
#include "expected/expected.hpp"
#include "net/handler.hpp"
#include "workspace/manager.hpp"

namespace qm::http {

// The gate. Holds a clone of the state.
net::Layer workspace_identity_layer(app_state::AppState state);

// Switches to the workspace this request names (when another is active) and holds it; the answer
// on failure is the gate's 409. Never call it while holding another lease.
boost::asio::awaitable<Expected<workspace::WorkspaceLease, net::Response>> enter_request_workspace(
    app_state::AppState& state, const net::Request& req);

}  // namespace qm::http
