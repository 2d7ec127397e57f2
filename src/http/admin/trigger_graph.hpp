#pragma once
// /api/admin/trigger-graph: GET reads the active workspace's trigger graph (or, while none is
// stored, the graph migrated from its button mappings), PUT stores a new draft, POST publishes the
// draft. PUT and POST check the author's expected revision, save trigger-graph.doc with its backup,
// replace the shared state with what was saved and publish one "triggerGraph" change.
//
//   table.merge(build_trigger_graph_router(state.clone()));
//
// Each handler first holds the workspace its request names (switching back to it if another
// request switched away), and keeps it until its answer is built, so a save never lands in, nor
// checks its revision against, another project. Lock order: the workspace lease, then the
// trigger-graph state's lock, then (GET only, after releasing that) the mapping slot's.

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.hpp"
#include "net/request.hpp"
#include "net/response.hpp"
#include "net/router.hpp"

namespace qm::http {

inline constexpr std::string_view kTriggerGraphPath = "/api/admin/trigger-graph";
inline constexpr std::string_view kTriggerGraphDraftRequired =
    "trigger graph draft is required before publish";

boost::asio::awaitable<net::Response> get_trigger_graph(app_state::AppState& state, const net::Request& req);
boost::asio::awaitable<net::Response> put_trigger_graph(app_state::AppState& state, const net::Request& req);
boost::asio::awaitable<net::Response> post_trigger_graph(app_state::AppState& state, const net::Request& req);

// GET, PUT and POST on the one path, in that order.
net::Router build_trigger_graph_router(app_state::AppState state);

}  // namespace qm::http
