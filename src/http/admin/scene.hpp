#pragma once
// /admin/scene: GET answers the active workspace's scene (or null), GET /admin/scene/objects its
// flat outline, PUT checks and stores a whole new scene, and PATCH
// /admin/scene/objects/{object_id}/transform moves one object live on the headset runtime before
// storing it (scene_transform.hpp). The writes save scene.doc, replace the scene slot only once the
// save succeeded and publish one "scene" change.
//
//   table.merge(build_scene_admin_router(state.clone()));
//
// Every handler holds the workspace its request names (switching back to it when another request
// switched away) from before it takes the scene slot's lock until its answer is built, so a read
// never answers another project's scene and a save never lands in another project's folder. Lock
// order: the workspace lease, then the scene slot.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app_state/app_state.hpp"
#include "net/request.hpp"
#include "net/response.hpp"
#include "net/router.hpp"

namespace qm::http {

inline constexpr std::string_view kScenePath = "/admin/scene";
inline constexpr std::string_view kSceneObjectsPath = "/admin/scene/objects";
inline constexpr std::string_view kSceneObjectTransformPath = "/admin/scene/objects/{object_id}/transform";

boost::asio::awaitable<net::Response> get_admin_scene(app_state::AppState& state, const net::Request& req);
boost::asio::awaitable<net::Response> get_admin_scene_objects(app_state::AppState& state,
                                                              const net::Request& req);
boost::asio::awaitable<net::Response> put_admin_scene(app_state::AppState& state, const net::Request& req);
boost::asio::awaitable<net::Response> patch_admin_scene_object_transform(app_state::AppState& state,
                                                                         const net::Request& req);

// GET and PUT /admin/scene, GET /admin/scene/objects, PATCH .../transform, in that order.
net::Router build_scene_admin_router(app_state::AppState state);

}  // namespace qm::http
