#pragma once
// The command that tells the headset runtime to carry out one action of the published trigger
// graph, how one command is made from one action reached by a button event, and its wire form.
//
//   auto command = build_runtime_action_command(compiled, ordinal, graph_revision, event_id, context);
//   if (!command) co_return bad_request(command.error().display());
//   std::string body = command->to_json();   // compact; kind first, action last
//
// The runtime names a command in its reports by dispatchId, so the id must be the same for the
// same (graph revision, event, action, ordinal) on every build.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.hpp"
#include "json/value.hpp"
#include "text/rfc3339.hpp"
#include "trigger_graph/graph_node.hpp"
#include "trigger_graph/issue.hpp"

namespace qm::dispatch {

inline constexpr std::string_view kRuntimeCommandKind = "HalvexMRQuillmereRuntimeCommand";
inline constexpr std::string_view kCompositionOrder = "T_world_object=T_world_roomOrigin*T_roomOrigin_object";

// The room-frame hand-off every command of one input carries; texts as the scene holds them.
struct RoomFrameContext {
  std::string coordinate_space;
  std::string room_frame_id;
  std::string room_origin_shared_anchor_id;
  std::string shared_anchor_id;
  std::string front_wall_id;
  std::string tracking_quality;
  std::string anchor_quality;
  double translation_error_meters = 0.0;
  double rotation_error_degrees = 0.0;
  text::UtcTime last_localization_utc;
  std::array<double, 3> room_origin_position_meters{};
  std::array<double, 4> room_origin_rotation_quaternion_xyzw{0.0, 0.0, 0.0, 1.0};
  std::array<double, 3> front_wall_normal_room_frame{};
  std::array<double, 3> front_wall_center_room_frame{};
  std::array<double, 3> front_wall_extent_meters{};
  std::string transform_composition_order;

  bool operator==(const RoomFrameContext&) const = default;
};

// The object's transform relative to the room origin; the runtime composes it with the origin.
struct RuntimeCommandTransform {
  std::array<double, 3> position_meters{};
  std::array<double, 4> rotation_quaternion_xyzw{0.0, 0.0, 0.0, 1.0};
  double uniform_scale = 1.0;
  std::string composition_order{kCompositionOrder};

  bool operator==(const RuntimeCommandTransform&) const = default;
};

struct RuntimeCommandTarget {
  std::string object_id;
  std::string headsets;  // one text ("Master", "All"), not a list

  bool operator==(const RuntimeCommandTarget&) const = default;
};

struct RuntimeAction {
  std::string kind;
  json::Value parameters;  // may be null

  bool operator==(const RuntimeAction&) const = default;
};

struct RuntimeCommand {
  std::string kind{kRuntimeCommandKind};
  std::uint32_t version = 1;
  std::string dispatch_id;  // "sha256:" + 64 lowercase hexadecimal digits
  std::uint64_t graph_revision = 0;
  std::uint64_t scene_revision = 0;
  std::string event_id;
  std::uint64_t sequence = 0;
  std::uint64_t ordinal = 0;
  RuntimeCommandTarget target;
  RoomFrameContext frame;
  RuntimeCommandTransform transform;
  RuntimeAction action;

  // Compact, keys in exactly the order above, every exponent with its sign (1e+16); the body
  // posted to the runtime's action endpoint.
  std::string to_json() const;

  bool operator==(const RuntimeCommand&) const = default;
};

// Why an input's commands could not be built; display() is the message clients read.
class DispatchBuildError {
 public:
  enum class Kind {
    Blocked,
    MissingTrigger,
    SceneNotOpened,
    MissingFrameIdentity,
    MissingObject,
    MissingTransform,
    InvalidHandoff,
  };

  static DispatchBuildError blocked(std::vector<trigger_graph::TriggerGraphIssue> issues);
  static DispatchBuildError missing_trigger(std::string id) { return {Kind::MissingTrigger, std::move(id)}; }
  static DispatchBuildError scene_not_opened() { return {Kind::SceneNotOpened, {}}; }
  static DispatchBuildError missing_frame_identity() { return {Kind::MissingFrameIdentity, {}}; }
  static DispatchBuildError missing_object(std::string id) { return {Kind::MissingObject, std::move(id)}; }
  static DispatchBuildError missing_transform() { return {Kind::MissingTransform, {}}; }
  static DispatchBuildError invalid_handoff(std::string reason) {
    return {Kind::InvalidHandoff, std::move(reason)};
  }

  Kind kind() const { return kind_; }
  // The id of MissingTrigger and MissingObject, the reason of InvalidHandoff.
  const std::string& detail() const { return detail_; }
  const std::vector<trigger_graph::TriggerGraphIssue>& issues() const { return issues_; }
  std::string display() const;

  bool operator==(const DispatchBuildError&) const = default;

 private:
  DispatchBuildError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::vector<trigger_graph::TriggerGraphIssue> issues_;
};

// The checked hand-off of one input, owned by the caller while the input's commands are built.
struct RuntimeHandoffContext {
  RoomFrameContext frame;
  // The scene it was read from, to find target objects in: not a copy (a show's scene is large),
  // so the scene must outlive the context and stay unchanged while commands are built from it.
  const json::Value* scene = nullptr;
  std::uint64_t scene_revision = 0;
  std::uint64_t input_sequence = 0;
};

// One action reached from a fired trigger. `action` points into the graph the compilation reads
// and lives no longer than it.
struct CompiledAction {
  std::string edge_id;
  const trigger_graph::GraphNode::Action* action = nullptr;
  std::size_t trigger_position = 0;
  std::int64_t edge_order = 0;
};

// The unit quaternion (x, y, z, w) of pitch x, yaw y and roll z in degrees: roll first, then pitch,
// then yaw, in fixed axes.
std::array<double, 4> euler_degrees_to_quaternion(double x, double y, double z);

// setTransform reads parameters.transform; every other kind reads the target object of the scene
// ("scene" and "scene.root" are the identity).
Expected<RuntimeCommandTransform, DispatchBuildError> build_set_transform_payload(
    const json::Value& scene, std::string_view action_kind, const json::Value& parameters,
    std::string_view target_object_id);

// Fails only through the transform.
Expected<RuntimeCommand, DispatchBuildError> build_runtime_action_command(
    const CompiledAction& compiled, std::uint64_t ordinal, std::uint64_t graph_revision,
    std::string_view event_id, const RuntimeHandoffContext& context);

}  // namespace qm::dispatch
