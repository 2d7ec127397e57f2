#pragma once
// The button mappings of the active workspace, in two lanes: GET /admin/mappings/draft and
// /admin/mappings/published answer a lane, PUT /admin/mappings/draft checks and stores a new draft,
// POST /admin/publish checks the draft more strictly and copies it into the published lane. Both
// writes save the whole set as mappings.doc and publish one "mappings" change.
//
//   table.merge(build_mappings_admin_router(state.clone()));
//
// These paths carry no project identity: they work on whichever workspace is active, and a write
// holds it (no switch can run) from before the mapping slot's lock until its answer is built, so
// the save lands in the folder of the workspace whose lists the slot holds. The slot is replaced
// only once mappings.doc holds the new set: a refused or failed write leaves both as they were.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app_state/app_state.hpp"
#include "net/request.hpp"
#include "net/response.hpp"
#include "net/router.hpp"

namespace qm::http {

inline constexpr std::string_view kMappingsDraftPath = "/admin/mappings/draft";
inline constexpr std::string_view kMappingsPublishedPath = "/admin/mappings/published";
inline constexpr std::string_view kPublishPath = "/admin/publish";
inline constexpr std::string_view kWorkspaceIdentityIsRequired = "workspace identity is required";

boost::asio::awaitable<net::Response> get_admin_mappings_draft(app_state::AppState& state,
                                                               const net::Request& req);
boost::asio::awaitable<net::Response> get_admin_mappings_published(app_state::AppState& state,
                                                                   const net::Request& req);
boost::asio::awaitable<net::Response> put_admin_mappings_draft(app_state::AppState& state,
                                                               const net::Request& req);
boost::asio::awaitable<net::Response> post_admin_publish(app_state::AppState& state, const net::Request& req);

// GET and PUT /admin/mappings/draft, GET /admin/mappings/published, POST /admin/publish.
net::Router build_mappings_admin_router(app_state::AppState state);

}  // namespace qm::http
