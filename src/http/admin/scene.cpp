#include "http/admin/scene.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/room_frame_transform.hpp"
#include "domain/scene.hpp"
#include "events/change_feed.hpp"
#include "http/admin/scene_transform.hpp"
#include "http/admin/state_handlers.hpp"
#include "http/admin_credentials.hpp"
#include "http/api_error.hpp"
#include "http/workspace_gate.hpp"
#include "json/writer.hpp"
#include "net/json_body.hpp"
#include "net/query.hpp"
#include "persistence/document_io.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;

net::Response loopback_refusal() {
  return ApiError{403, std::string(kLoopbackAccessRequired)}.into_response();
}

}  // namespace

asio::awaitable<net::Response> get_admin_scene(app_state::AppState& state, const net::Request& req) {
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  std::optional<json::Value> scene;
  {
    // Held across the copy, so that it is the scene of the project this request names.
    auto lease = co_await enter_request_workspace(state, req);
    if (!lease) co_return std::move(lease.error());
    auto reading = co_await state.scene_slot->lock.lock_shared();
    scene = state.scene_slot->value.scene;
  }
  co_return net::Response::json(200, scene ? json::write_compact(*scene) : std::string("null"));
}

asio::awaitable<net::Response> get_admin_scene_objects(app_state::AppState& state, const net::Request& req) {
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  std::vector<domain::SceneOutlineNode> outline;
  {
    auto lease = co_await enter_request_workspace(state, req);
    if (!lease) co_return std::move(lease.error());
    auto reading = co_await state.scene_slot->lock.lock_shared();
    outline = domain::build_scene_outline(state.scene_slot->value.scene);
  }
  co_return net::Response::json(200, domain::scene_outline_to_json(outline));
}

asio::awaitable<net::Response> put_admin_scene(app_state::AppState& state, const net::Request& req) {
  net::Extracted<json::Value> body = net::extract_json_value(req);
  if (!body) co_return std::move(body).rejection();
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  // Before any lock: an invalid scene never makes other requests wait.
  if (std::optional<domain::SceneError> invalid = domain::validate_scene(*body)) {
    co_return ApiError{400, invalid->display()}.into_response();
  }
  const std::vector<domain::SceneOutlineNode> outline = domain::build_scene_outline(&*body);

  auto lease = co_await enter_request_workspace(state, req);
  if (!lease) co_return std::move(lease.error());
  // Held across the save, the replacement and the change, so saves follow one another with the
  // revision each left.
  auto writing = co_await state.scene_slot->lock.lock();
  app_state::SceneSlot& slot = state.scene_slot->value;
  auto saved =
      co_await persistence::save_scene_document(*state.blocking, lease->paths().scene, *body, slot.revision);
  if (!saved) co_return ApiError{500, saved.error().display()}.into_response();
  slot = app_state::SceneSlot{std::move(*body), *saved};
  // The root node is not an object of the scene.
  const std::uint64_t object_count = outline.size() - 1;
  events::publish_change(state.changes, "scene",
                         json::Object{{"objectCount", object_count}, {"revision", *saved}});
  writing.unlock();
  co_return net::Response::json(200, domain::scene_outline_to_json(outline));
}

asio::awaitable<net::Response> patch_admin_scene_object_transform(app_state::AppState& state,
                                                                  const net::Request& req) {
  net::Extracted<std::string> object_id = net::path_param(req, "object_id");
  if (!object_id) co_return std::move(object_id).rejection();
  net::Extracted<domain::RoomFrameTransform> transform = net::extract_json<domain::RoomFrameTransform>(req);
  if (!transform) co_return std::move(transform).rejection();
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();

  // Taken before the runtime is called: a request that names no project sends nothing.
  auto lease = co_await enter_request_workspace(state, req);
  if (!lease) co_return std::move(lease.error());
  auto node = co_await update_scene_object_transform(state, *lease, *object_id, *transform);
  if (!node) co_return std::move(node.error()).into_response();
  std::string out;
  json::Writer writer(out);
  node->to_json(writer);
  co_return net::Response::json(200, std::move(out));
}

net::Router build_scene_admin_router(app_state::AppState state) {
  const StateHandlers handler(std::move(state));
  net::Router router;
  router.get(kScenePath, handler(&get_admin_scene));
  router.put(kScenePath, handler(&put_admin_scene));
  router.get(kSceneObjectsPath, handler(&get_admin_scene_objects));
  router.patch(kSceneObjectTransformPath, handler(&patch_admin_scene_object_transform));
  return router;
}

}  // namespace qm::http
