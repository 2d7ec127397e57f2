/*
 * Builds one runtime command from one compiled action. It chooses the action's parameters, then
 * takes a room-frame transform either from a setTransform's own parameters or from the target
 * object in the scene. It then stamps the command with a hash-derived dispatch id, revisions, a
 * sequence and the input's frame. Each validation failure becomes a DispatchBuildError whose kind
 * names what was missing or invalid. RuntimeCommand::to_json writes the fields through the field
 * writers below in a fixed order, with signed exponents.
 */
#include "dispatch/runtime_command.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "dispatch/json_numbers.hpp"
#include "json/writer.hpp"
#include "text/sha256.hpp"
#include "text/unicode.hpp"

namespace qm::dispatch {
namespace {

// These target ids name the scene itself rather than an object, so transform_of_scene_object
// returns the identity transform for them without looking in the scene.
constexpr std::string_view kSceneAliases[] = {"scene", "scene.root"};

// Writes a fixed-size array as a JSON array in index order, so positions come out as [x, y, z] and
// quaternions as [x, y, z, w].
template <std::size_t N>
void write_numbers(json::Writer& writer, const std::array<double, N>& numbers) {
  writer.begin_array();
  for (double n : numbers) writer.number(n);
  writer.end_array();
}

void write_rotation_quaternion_field(json::Writer& writer, const std::array<double, 4>& quaternion) {
  writer.key("rotationQuaternionXyzw");
  write_numbers(writer, quaternion);
}

void write_target_field(json::Writer& writer, const RuntimeCommandTarget& target) {
  writer.key("target");
  writer.begin_object();
  writer.key("objectId");
  writer.string(target.object_id);
  writer.key("headsets");
  writer.string(target.headsets);
  writer.end_object();
}

// Writes the room-frame hand-off as it stands: the strings go out exactly as held, and the key
// order here is the key order in the wire body.
void write_frame_field(json::Writer& writer, const RoomFrameContext& frame) {
  writer.key("frame");
  writer.begin_object();
  const auto text = [&](std::string_view key, const std::string& value) {
    writer.key(key);
    writer.string(value);
  };
  text("coordinateSpace", frame.coordinate_space);
  text("roomFrameId", frame.room_frame_id);
  text("roomOriginSharedAnchorId", frame.room_origin_shared_anchor_id);
  text("sharedAnchorId", frame.shared_anchor_id);
  text("frontWallId", frame.front_wall_id);
  text("trackingQuality", frame.tracking_quality);
  text("anchorQuality", frame.anchor_quality);
  writer.key("translationErrorMeters");
  writer.number(frame.translation_error_meters);
  writer.key("rotationErrorDegrees");
  writer.number(frame.rotation_error_degrees);
  text("lastLocalizationUtc", text::format_rfc3339(frame.last_localization_utc));
  writer.key("roomOriginWorldPose");
  writer.begin_object();
  writer.key("positionMeters");
  write_numbers(writer, frame.room_origin_position_meters);
  write_rotation_quaternion_field(writer, frame.room_origin_rotation_quaternion_xyzw);
  writer.end_object();
  writer.key("frontWallNormalRoomFrame");
  write_numbers(writer, frame.front_wall_normal_room_frame);
  writer.key("frontWallCenterRoomFrame");
  write_numbers(writer, frame.front_wall_center_room_frame);
  writer.key("frontWallExtentMeters");
  write_numbers(writer, frame.front_wall_extent_meters);
  text("transformCompositionOrder", frame.transform_composition_order);
  writer.end_object();
}

void write_transform_field(json::Writer& writer, const RuntimeCommandTransform& transform) {
  writer.key("transform");
  writer.begin_object();
  writer.key("positionMeters");
  write_numbers(writer, transform.position_meters);
  write_rotation_quaternion_field(writer, transform.rotation_quaternion_xyzw);
  writer.key("uniformScale");
  writer.number(transform.uniform_scale);
  writer.key("compositionOrder");
  writer.string(transform.composition_order);
  writer.end_object();
}

void write_action_field(json::Writer& writer, const RuntimeAction& action) {
  writer.key("action");
  writer.begin_object();
  writer.key("kind");
  writer.string(action.kind);
  writer.key("parameters");
  writer.value(action.parameters);
  writer.end_object();
}

// An array of exactly N finite numbers, else none.
template <std::size_t N>
std::optional<std::array<double, N>> finite_numbers(const json::Value* value) {
  // A missing value, a non-array, or an array of any other length gives none. A single non-finite
  // or non-numeric element also gives none, e.g. [1, 2, "3"] for N = 3.
  if (value == nullptr || !value->is_array() || value->as_array().size() != N) return std::nullopt;
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::optional<double> n = finite_number(&value->as_array()[i]);
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

// x, y and z of an object member, each a finite number.
std::optional<std::array<double, 3>> finite_xyz(const json::Value* value) {
  // A missing key counts as a failure because find yields null and finite_number rejects null;
  // extra keys are ignored.
  if (value == nullptr || !value->is_object()) return std::nullopt;
  std::array<double, 3> out{};
  const char* keys[] = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<double> n = finite_number(value->find(keys[i]));
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

Expected<RuntimeCommandTransform, DispatchBuildError> set_transform_from_parameters(
    const json::Value& parameters) {
  // Non-object parameters, including the null that action_parameters can return, are treated as
  // having no transform.
  const json::Value* transform = parameters.is_object() ? parameters.find("transform") : nullptr;
  if (transform == nullptr) return Unexpected(DispatchBuildError::missing_transform());
  const json::Value* order = transform->find("compositionOrder");
  // A non-object transform, or an absent, non-string or blank compositionOrder, is reported as
  // missing frame identity, while a present but different order is reported as invalid.
  if (!transform->is_object() || order == nullptr || !order->is_string() ||
      text::is_blank(order->as_string()))
    return Unexpected(DispatchBuildError::missing_frame_identity());
  if (order->as_string() != kCompositionOrder)
    return Unexpected(
        DispatchBuildError::invalid_handoff("compositionOrder must be " + std::string(kCompositionOrder)));
  // The checks run in this order so each bad field gets its own error: rotation, then its
  // unit-length test, then scale, then position. The first failure wins.
  const auto rotation = finite_numbers<4>(transform->find("rotationQuaternionXyzw"));
  if (!rotation) return Unexpected(DispatchBuildError::missing_transform());
  if (!is_unit_length(*rotation))
    return Unexpected(DispatchBuildError::invalid_handoff("rotationQuaternionXyzw must be unit length"));
  const std::optional<double> scale = finite_number(transform->find("uniformScale"));
  // Scale must be strictly positive; 0 and -1 both fail as a missing transform.
  if (!scale || !(*scale > 0.0)) return Unexpected(DispatchBuildError::missing_transform());
  const auto position = finite_numbers<3>(transform->find("positionMeters"));
  if (!position) return Unexpected(DispatchBuildError::missing_transform());
  return RuntimeCommandTransform{*position, *rotation, *scale, std::string(kCompositionOrder)};
}

Expected<RuntimeCommandTransform, DispatchBuildError> transform_of_scene_object(
    const json::Value& scene, std::string_view target_object_id) {
  for (std::string_view alias : kSceneAliases) {
    if (target_object_id == alias) return RuntimeCommandTransform{};
  }
  const json::Value* object = nullptr;
  // The first element whose objectId string equals the target wins. Elements without a string
  // objectId are skipped, and a scene without an objects array finds nothing.
  if (const json::Value* objects = scene.find("objects"); objects && objects->is_array()) {
    for (const json::Value& element : objects->as_array()) {
      const json::Value* id = element.find("objectId");
      if (id && id->is_string() && id->as_string() == target_object_id) {
        object = &element;
        break;
      }
    }
  }
  if (object == nullptr) return Unexpected(DispatchBuildError::missing_object(std::string(target_object_id)));
  // Position comes from placementIntent x, y and z, not from the object's transform.
  const auto position = finite_xyz(object->find("placementIntent"));
  if (!position) return Unexpected(DispatchBuildError::missing_transform());
  const json::Value* transform = object->find("transform");
  // A missing transform makes the euler read fail here, so the transform pointer is known to be
  // non-null when scale is read below.
  const auto euler = finite_xyz(transform ? transform->find("rotationEuler") : nullptr);
  if (!euler) return Unexpected(DispatchBuildError::missing_transform());
  const auto scale = finite_xyz(transform->find("scale"));
  if (!scale) return Unexpected(DispatchBuildError::missing_transform());
  const auto [sx, sy, sz] = *scale;
  // Each axis must be strictly positive, and then all three must agree within one epsilon, so {2,
  // 2, 2} passes and {2, 2, 3} is invalid.
  if (!(sx > 0.0) || !(sy > 0.0) || !(sz > 0.0)) return Unexpected(DispatchBuildError::missing_transform());
  constexpr double kUniformTolerance = std::numeric_limits<double>::epsilon();  // 2^-52
  if (std::abs(sx - sy) > kUniformTolerance || std::abs(sx - sz) > kUniformTolerance)
    return Unexpected(DispatchBuildError::invalid_handoff("object transform scale must be uniform"));
  // Euler degrees in x, y, z order become a unit quaternion, and sx stands for all three scales.
  return RuntimeCommandTransform{*position,
                                 euler_degrees_to_quaternion((*euler)[0], (*euler)[1], (*euler)[2]), sx,
                                 std::string(kCompositionOrder)};
}

// The action's own properties when they say anything, else those of its "on" state (actions
// migrated from button mappings keep them there), else null.
json::Value action_parameters(const trigger_graph::GraphNode::Action& action) {
  const json::Value& properties = action.properties;
  // An empty object counts as saying nothing, e.g. {} with states {"on": {"properties": {"level":
  // 3}}} yields {"level": 3}. Any other non-null value, even an empty array, is returned as is.
  const bool empty_object = properties.is_object() && properties.as_object().empty();
  if (!properties.is_null() && !empty_object) return properties;
  // If there is no on state, or it has no properties member, the result is a null value.
  if (const json::Value* on = action.states.find("on")) {
    if (const json::Value* on_properties = on->find("properties")) return *on_properties;
  }
  return json::Value();
}

}  // namespace

// Blocked carries no detail text. The issues are moved in after construction because the private
// constructor takes only kind and detail.
DispatchBuildError DispatchBuildError::blocked(std::vector<trigger_graph::TriggerGraphIssue> issues) {
  DispatchBuildError error(Kind::Blocked, {});
  error.issues_ = std::move(issues);
  return error;
}

std::string DispatchBuildError::display() const {
  // Each kind has its own message, and detail_ is appended only for the kinds that set it.
  switch (kind_) {
    case Kind::Blocked:
      return "trigger graph is blocked: " + trigger_graph::issues_debug_form(issues_);
    case Kind::MissingTrigger:
      return "trigger " + detail_ + " does not exist";
    case Kind::SceneNotOpened:
      return "scene has not been opened";
    case Kind::MissingFrameIdentity:
      return "scene runtime handoff context is missing required frame identity fields";
    case Kind::MissingObject:
      return "scene object " + detail_ + " does not exist";
    case Kind::MissingTransform:
      return "transform is missing required canonical room-frame fields";
    case Kind::InvalidHandoff:
      return "scene runtime handoff context is invalid: " + detail_;
  }
  // Reached only for a value outside the enumerators, which gives an empty message.
  return {};
}

std::string RuntimeCommand::to_json() const {
  std::string out;
  // The writer appends to out, and its signed exponents match write_runtime_json, so command
  // bodies read the same as other runtime bodies.
  json::Writer writer(out, json::Style::Compact, json::ExponentSign::Always);
  writer.begin_object();
  writer.key("kind");
  writer.string(kind);
  writer.key("version");
  writer.unsigned_integer(version);
  writer.key("dispatchId");
  writer.string(dispatch_id);
  writer.key("graphRevision");
  writer.unsigned_integer(graph_revision);
  writer.key("sceneRevision");
  writer.unsigned_integer(scene_revision);
  writer.key("eventId");
  writer.string(event_id);
  writer.key("sequence");
  writer.unsigned_integer(sequence);
  writer.key("ordinal");
  writer.unsigned_integer(ordinal);
  write_target_field(writer, target);
  write_frame_field(writer, frame);
  write_transform_field(writer, transform);
  write_action_field(writer, action);
  writer.end_object();
  return out;
}

std::array<double, 4> euler_degrees_to_quaternion(double x, double y, double z) {
  // Converts to half the angle in radians, since each axis quaternion uses the sine and cosine of
  // half its rotation.
  constexpr double kHalfRadiansPerDegree = 0.017453292519943295 * 0.5;
  const double hx = x * kHalfRadiansPerDegree, hy = y * kHalfRadiansPerDegree, hz = z * kHalfRadiansPerDegree;
  const double sx = std::sin(hx), cx = std::cos(hx);
  const double sy = std::sin(hy), cy = std::cos(hy);
  const double sz = std::sin(hz), cz = std::cos(hz);
  // These are the products of the three half-angle rotations. For example, (0, 0, 90) gives hz =
  // 45 degrees, so qz = qw = sqrt(2)/2 ≈ 0.7071 and qx = qy = 0.
  const double qx = sx * cy * cz + cx * sy * sz;
  const double qy = cx * sy * cz - sx * cy * sz;
  const double qz = cx * cy * sz - sx * sy * cz;
  const double qw = cx * cy * cz + sx * sy * sz;
  const double length = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
  return {qx / length, qy / length, qz / length, qw / length};
}

Expected<RuntimeCommandTransform, DispatchBuildError> build_set_transform_payload(
    const json::Value& scene, std::string_view action_kind, const json::Value& parameters,
    std::string_view target_object_id) {
  // A setTransform carries its own pose; its target need not exist in the scene.
  if (action_kind == "setTransform") return set_transform_from_parameters(parameters);
  return transform_of_scene_object(scene, target_object_id);
}

Expected<RuntimeCommand, DispatchBuildError> build_runtime_action_command(
    const CompiledAction& compiled, std::uint64_t ordinal, std::uint64_t graph_revision,
    std::string_view event_id, const RuntimeHandoffContext& context) {
  const trigger_graph::GraphNode::Action& action = *compiled.action;
  // The parameters are chosen once and used both to read a setTransform pose and as the action's
  // own parameters.
  json::Value parameters = action_parameters(action);
  auto transform =
      build_set_transform_payload(*context.scene, action.kind, parameters, action.target_object_id);
  // Only this step can fail; everything after it only copies values.
  if (!transform) return Unexpected(std::move(transform).error());

  RuntimeCommand command;
  // The identity joins graph revision, event id, action id and ordinal with colons, e.g.
  // "7:evt-1:a1:2". Its SHA-256 hex becomes the dispatch id, so the same four inputs always yield
  // the same id.
  const std::string identity = std::to_string(graph_revision) + ":" + std::string(event_id) + ":" +
                               action.id + ":" + std::to_string(ordinal);
  command.dispatch_id = "sha256:" + text::sha256_hex(identity);
  command.graph_revision = graph_revision;
  command.scene_revision = context.scene_revision;
  command.event_id = std::string(event_id);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Sequence is input_sequence plus ordinal, saturating rather than wrapping. With input_sequence
  // = max - 1 and ordinal 5, max - 5 < max - 1, so sequence is max.
  command.sequence = context.input_sequence > max - ordinal ? max : context.input_sequence + ordinal;
  command.ordinal = ordinal;
  command.target = RuntimeCommandTarget{action.target_object_id, action.target};
  command.frame = context.frame;
  command.transform = std::move(*transform);
  command.action = RuntimeAction{action.kind, std::move(parameters)};
  return command;
}

}  // namespace qm::dispatch
