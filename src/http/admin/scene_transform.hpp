#pragma once
// The live transform edit of one scene object: the edit is made on a copy of the scene, sent to
// the paired headset runtime as up to three actions (move, then rotate when an angle is given,
// then scale when a scale is given), and only when the runtime accepted all of them, or no runtime
// is configured, saved to the workspace's scene.doc, put in the scene slot and announced.
//
//   auto lease = co_await enter_request_workspace(state, req);
//   auto node = co_await update_scene_object_transform(state, *lease, "lamp", transform);
//   if (!node) co_return std::move(node.error()).into_response();   // 400, 409, 500 or 502
//
// The scene slot's write lock is held across the runtime requests, so readers of the scene wait
// while the runtime answers: each request therefore has the runtime deadline of the pairing
// (5 s unless a test shortens it) and a small body cap, and follows no redirect.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "domain/room_frame_transform.hpp"
#include "domain/scene.hpp"
#include "expected/expected.hpp"
#include "http/api_error.hpp"
#include "json/value.hpp"
#include "workspace/manager.hpp"

namespace qm::http {

inline constexpr std::string_view kOpenSceneBeforeTransform =
    "Open a Quillmere scene before updating transforms";
// An answer of the runtime larger than this fails the edit: its text is quoted to the author.
inline constexpr std::size_t kMaxRuntimeTransformAnswerBytes = 64 * 1024;

// The bodies sent to the runtime as written, in sending order; keys sorted, numbers as floating
// point (null when not finite). The rotate body carries pitch, yaw and roll as x, y and z, 0.0 for
// an angle not given.
std::vector<std::string> build_runtime_transform_actions(std::string_view object_name,
                                                         std::string_view master_headset,
                                                         const domain::RoomFrameTransform& transform);

// The node as it reads after the edit, or the error to answer. Nothing is saved, put in memory or
// published on any failure; actions the runtime accepted before a failure are not undone.
boost::asio::awaitable<Expected<domain::SceneOutlineNode, ApiError>> update_scene_object_transform(
    app_state::AppState& state, const workspace::WorkspaceLease& lease, std::string_view object_id,
    const domain::RoomFrameTransform& transform);

}  // namespace qm::http
