#include "http/admin/scene_transform.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "dispatch/runtime_transform.hpp"
#include "events/change_feed.hpp"
#include "json/writer.hpp"
#include "net/client/http_client.hpp"
#include "persistence/document_io.hpp"
#include "runtime_pairing/pairing_state.hpp"
#include "runtime_pairing/runtime_probe.hpp"
#include "text/unicode.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;
using dispatch::RuntimeTransformError;

json::Value number_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(); }

ApiError runtime_failure(const RuntimeTransformError& error) { return ApiError{502, error.display()}; }

// Sends the actions one after another; the first failure ends the run and nothing after it is sent.
asio::awaitable<Expected<void, RuntimeTransformError>> send_runtime_actions(
    const runtime_pairing::RuntimePairing& pairing, std::string_view runtime_url,
    std::string_view controller_id, std::string_view trust_token, const std::vector<std::string>& actions) {
  std::string_view base = runtime_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string action_url = std::string(base) + "/api/action";
  auto client = net::HttpClient::create(pairing.services.client_options);
  if (!client) co_return Unexpected(RuntimeTransformError::failed(client.error().message));
  for (const std::string& action : actions) {
    net::ClientRequest request = net::ClientRequest::json("POST", action_url, action);
    request.headers.push_back(
        {std::string(runtime_pairing::kControllerIdHeader), std::string(controller_id)});
    request.headers.push_back({std::string(runtime_pairing::kTrustTokenHeader), std::string(trust_token)});
    request.timeout = pairing.services.deadlines.request;
    request.max_body_bytes = kMaxRuntimeTransformAnswerBytes;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return Unexpected(RuntimeTransformError::failed(answer.error().message));
    if (answer->status < 200 || answer->status > 299) {
      co_return Unexpected(
          RuntimeTransformError::refused(answer->status, text::to_well_formed_utf8(answer->body)));
    }
  }
  co_return Expected<void, RuntimeTransformError>{};
}

// {"objectId", "revision", "runtimeDispatched", "transform"}: the node's transform with sorted
// keys and absent members left out, or null.
json::Value scene_change_payload(std::string_view object_id, std::uint64_t revision, bool dispatched,
                                 const std::optional<domain::RoomFrameTransform>& transform) {
  json::Value written;
  if (transform) {
    json::Object members{{"x", number_or_null(transform->x)},
                         {"y", number_or_null(transform->y)},
                         {"z", number_or_null(transform->z)}};
    if (transform->yaw) members.insert_or_assign("yaw", number_or_null(*transform->yaw));
    if (transform->pitch) members.insert_or_assign("pitch", number_or_null(*transform->pitch));
    if (transform->roll) members.insert_or_assign("roll", number_or_null(*transform->roll));
    if (transform->scale) members.insert_or_assign("scale", number_or_null(*transform->scale));
    written = std::move(members);
  }
  return json::Object{{"objectId", std::string(object_id)},
                      {"revision", revision},
                      {"runtimeDispatched", dispatched},
                      {"transform", std::move(written)}};
}

}  // namespace

std::vector<std::string> build_runtime_transform_actions(std::string_view object_name,
                                                         std::string_view master_headset,
                                                         const domain::RoomFrameTransform& transform) {
  std::vector<std::string> actions;
  actions.push_back(json::write_compact(json::Object{{"action", "move_room_frame"},
                                                     {"coordinateSpace", "room-frame"},
                                                     {"duration", 0},
                                                     {"masterHeadset", master_headset},
                                                     {"objectName", object_name},
                                                     {"x", number_or_null(transform.x)},
                                                     {"y", number_or_null(transform.y)},
                                                     {"z", number_or_null(transform.z)}}));
  if (transform.yaw || transform.pitch || transform.roll) {
    actions.push_back(json::write_compact(json::Object{{"action", "rotate"},
                                                       {"duration", 0},
                                                       {"masterHeadset", master_headset},
                                                       {"objectName", object_name},
                                                       {"x", number_or_null(transform.pitch.value_or(0.0))},
                                                       {"y", number_or_null(transform.yaw.value_or(0.0))},
                                                       {"z", number_or_null(transform.roll.value_or(0.0))}}));
  }
  if (transform.scale) {
    actions.push_back(dispatch::write_scale_action_body(object_name, master_headset, *transform.scale));
  }
  return actions;
}

asio::awaitable<Expected<domain::SceneOutlineNode, ApiError>> update_scene_object_transform(
    app_state::AppState& state, const workspace::WorkspaceLease& lease, std::string_view object_id,
    const domain::RoomFrameTransform& transform) {
  using Result = Expected<domain::SceneOutlineNode, ApiError>;
  // Copied under the pairing's own read lock, which is released before the scene's is taken.
  const runtime_pairing::RuntimePairingState pairing = co_await state.pairing->snapshot();

  // Held across the edit, the runtime requests, the save, the replacement and the change, so
  // edits reach the runtime and the disk one after the other.
  auto writing = co_await state.scene_slot->lock.lock();
  app_state::SceneSlot& slot = state.scene_slot->value;
  if (!slot.scene) co_return Result(Unexpected(ApiError{400, std::string(kOpenSceneBeforeTransform)}));
  json::Value edited = *slot.scene;
  domain::SceneNodeResult applied = domain::apply_scene_object_transform(edited, object_id, transform);
  if (const auto* failed = std::get_if<domain::SceneError>(&applied)) {
    co_return Result(Unexpected(ApiError{400, failed->display()}));
  }
  domain::SceneOutlineNode node = std::get<domain::SceneOutlineNode>(std::move(applied));

  bool dispatched = false;
  if (pairing.runtime_url) {
    if (!pairing.master_headset) {
      co_return Result(Unexpected(runtime_failure(RuntimeTransformError::master_headset_missing())));
    }
    if (!pairing.controller_id || !pairing.trust_token) {
      co_return Result(Unexpected(runtime_failure(RuntimeTransformError::credentials_missing())));
    }
    auto sent = co_await send_runtime_actions(
        *state.pairing, *pairing.runtime_url, *pairing.controller_id, *pairing.trust_token,
        build_runtime_transform_actions(object_id, *pairing.master_headset, transform));
    if (!sent) co_return Result(Unexpected(runtime_failure(sent.error())));
    dispatched = true;
  }

  auto saved =
      co_await persistence::save_scene_document(*state.blocking, lease.paths().scene, edited, slot.revision);
  if (!saved) co_return Result(Unexpected(ApiError{500, saved.error().display()}));
  slot = app_state::SceneSlot{std::move(edited), *saved};
  events::publish_change(state.changes, "scene",
                         scene_change_payload(object_id, *saved, dispatched, node.transform));
  co_return Result(std::move(node));
}

}  // namespace qm::http
