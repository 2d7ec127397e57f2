/*
 * Builds the room-frame hand-off context from an opened scene's JSON, and compiles the commands a
 * set of fired triggers produces. build_runtime_handoff_context finds the hand-off object, reads
 * its fields through HandoffReader in a fixed order that stops at the first failure, and checks
 * each against fixed vocabularies. compile_input_commands validates the graph and hands over to
 * compile_validated_input_commands. That function gathers the edges leaving the fired triggers,
 * keeps one action per conflict group by priority, orders the rest by trigger and edge, and builds
 * one numbered command per action.
 */
#include "dispatch/command_compilation.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "dispatch/json_numbers.hpp"
#include "text/rfc3339.hpp"
#include "text/unicode.hpp"
#include "trigger_graph/validation.hpp"

namespace qm::dispatch {

namespace {

// Exact, case-sensitive vocabularies for trackingQuality and anchorQuality.
constexpr std::array<std::string_view, 5> kTrackingQualities = {"notLocalized", "relocalizing", "localized",
                                                                "degraded", "lost"};
constexpr std::array<std::string_view, 6> kAnchorQualities = {"unknown", "candidate", "localized",
                                                              "shared",  "stale",     "failed"};

using HandoffResult = Expected<RuntimeHandoffContext, DispatchBuildError>;

template <std::size_t N>
bool is_one_of(const std::string& text, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Reads the hand-off's keys in their fixed order; the first failure is kept and ends the reading.
class HandoffReader {
 public:
  explicit HandoffReader(const json::Value& handoff) : handoff_(handoff) {}

  // The first error only; once set, every read returns a default without looking at the JSON, so a
  // later problem never replaces it.
  std::optional<DispatchBuildError> failure;

  // A text that is not blank; kept untrimmed.
  std::string text(std::string_view key) {
    if (failure) return {};
    const json::Value* value = handoff_.find(key);
    // Absent, non-string and blank values all give the same missing_frame_identity error.
    if (value == nullptr || !value->is_string() || text::is_blank(value->as_string())) {
      failure = DispatchBuildError::missing_frame_identity();
      return {};
    }
    return value->as_string();
  }

  double non_negative(std::string_view key) {
    if (failure) return 0.0;
    // Absent values, values finite_number rejects and negatives all count as missing frame
    // identity.
    const std::optional<double> n = finite_number(handoff_.find(key));
    if (!n || *n < 0.0) {
      failure = DispatchBuildError::missing_frame_identity();
      return 0.0;
    }
    return *n;
  }

  // Three elements (else MissingFrameIdentity), each a finite number (else MissingTransform).
  std::array<double, 3> triple(const json::Value* value, bool non_negative = false) {
    std::array<double, 3> out{};
    if (failure) return out;
    if (value == nullptr || !value->is_array() || value->as_array().size() != 3) {
      failure = DispatchBuildError::missing_frame_identity();
      return out;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const std::optional<double> n = finite_number(&value->as_array()[i]);
      if (!n) {
        failure = DispatchBuildError::missing_transform();
        return out;
      }
      // Elements are checked in order, so [-1, "x", 0] reports missing_frame_identity at the first
      // element, while [1, "x", -1] reports missing_transform.
      if (non_negative && *n < 0.0) {
        failure = DispatchBuildError::missing_frame_identity();
        return out;
      }
      out[i] = *n;
    }
    return out;
  }
  // An absent key passes nullptr, which reports missing_frame_identity.
  std::array<double, 3> triple(std::string_view key, bool non_negative = false) {
    return triple(handoff_.find(key), non_negative);
  }

  // Records a reason only when no earlier failure exists.
  void refuse(std::string reason) {
    if (!failure) failure = DispatchBuildError::invalid_handoff(std::move(reason));
  }

 private:
  const json::Value& handoff_;
};

const json::Value* find_handoff(const json::Value& scene) {
  // The first key present wins even when its value is not an object; the caller then refuses
  // rather than trying the next key.
  for (std::string_view key : {"runtimeHandoff", "handoffContext", "frame"}) {
    if (const json::Value* found = scene.find(key)) return found;
  }
  return nullptr;
}

void read_world_pose(HandoffReader& reader, const json::Value* pose, RoomFrameContext& frame) {
  if (reader.failure) return;
  // An absent pose is missing frame identity; a pose that is not an object falls through to
  // missing_transform below.
  if (pose == nullptr) {
    reader.failure = DispatchBuildError::missing_frame_identity();
    return;
  }
  const json::Value* rotation = pose->is_object() ? pose->find("rotationQuaternionXyzw") : nullptr;
  std::array<double, 4> quaternion{};
  bool usable = rotation != nullptr && rotation->is_array() && rotation->as_array().size() == 4;
  // Stops at the first element that is not a finite number.
  for (std::size_t i = 0; usable && i < 4; ++i) {
    const std::optional<double> n = finite_number(&rotation->as_array()[i]);
    usable = n.has_value();
    if (n) quaternion[i] = *n;
  }
  if (!usable) {
    reader.failure = DispatchBuildError::missing_transform();
    return;
  }
  // Only a quaternion of four finite numbers reaches the unit-length check, which refuses with
  // invalid_handoff.
  if (!is_unit_length(quaternion)) {
    reader.refuse("rotationQuaternionXyzw must be unit length");
    return;
  }
  frame.room_origin_rotation_quaternion_xyzw = quaternion;
  // Read only after the rotation passes, so position errors follow triple's rules.
  frame.room_origin_position_meters = reader.triple(pose->find("positionMeters"));
}

bool sorted_for_conflicts(const CompiledAction& a, const CompiledAction& b) {
  // Higher priority first; ties go to the earlier trigger position, then edge order, edge id and
  // action id, so the first action of each group after sorting is its winner.
  if (a.action->priority != b.action->priority) return a.action->priority > b.action->priority;
  if (a.trigger_position != b.trigger_position) return a.trigger_position < b.trigger_position;
  if (a.edge_order != b.edge_order) return a.edge_order < b.edge_order;
  if (a.edge_id != b.edge_id) return a.edge_id < b.edge_id;
  return a.action->id < b.action->id;
}

bool sorted_for_dispatch(const CompiledAction& a, const CompiledAction& b) {
  // The same order as conflict resolution without priority, which no longer matters once groups
  // are settled.
  if (a.trigger_position != b.trigger_position) return a.trigger_position < b.trigger_position;
  if (a.edge_order != b.edge_order) return a.edge_order < b.edge_order;
  if (a.edge_id != b.edge_id) return a.edge_id < b.edge_id;
  return a.action->id < b.action->id;
}

}  // namespace

HandoffResult build_runtime_handoff_context(const std::optional<json::Value>& scene,
                                            std::uint64_t scene_revision, std::uint64_t input_sequence) {
  // No scene at all is reported separately from a scene that is not a JSON object.
  if (!scene) return Unexpected(DispatchBuildError::scene_not_opened());
  if (!scene->is_object()) return Unexpected(DispatchBuildError::missing_frame_identity());
  const json::Value* handoff = find_handoff(*scene);
  // An empty hand-off object counts as missing, like an absent one.
  if (handoff == nullptr || !handoff->is_object() || handoff->as_object().empty())
    return Unexpected(DispatchBuildError::missing_frame_identity());

  HandoffReader reader(*handoff);
  RoomFrameContext frame;
  // The order of these reads decides which error is reported when several fields are bad. A blank
  // roomFrameId together with a negative translationErrorMeters reports the roomFrameId failure.
  frame.room_origin_shared_anchor_id = reader.text("roomOriginSharedAnchorId");
  frame.shared_anchor_id = reader.text("sharedAnchorId");
  // Each value check is guarded by !reader.failure, so it never runs on the empty default a failed
  // read returned.
  if (!reader.failure && frame.shared_anchor_id != frame.room_origin_shared_anchor_id)
    reader.refuse("roomOriginSharedAnchorId must equal sharedAnchorId");
  frame.tracking_quality = reader.text("trackingQuality");
  if (!reader.failure && !is_one_of(frame.tracking_quality, kTrackingQualities))
    reader.refuse("trackingQuality has unsupported value");
  frame.anchor_quality = reader.text("anchorQuality");
  if (!reader.failure && !is_one_of(frame.anchor_quality, kAnchorQualities))
    reader.refuse("anchorQuality has unsupported value");
  frame.coordinate_space = reader.text("coordinateSpace");
  if (!reader.failure && frame.coordinate_space != "room-frame")
    reader.refuse("coordinateSpace must be room-frame");
  frame.room_frame_id = reader.text("roomFrameId");
  frame.front_wall_id = reader.text("frontWallId");
  frame.translation_error_meters = reader.non_negative("translationErrorMeters");
  frame.rotation_error_degrees = reader.non_negative("rotationErrorDegrees");
  const std::string localized = reader.text("lastLocalizationUtc");
  // A present but unparsable time is an invalid hand-off, not missing identity.
  if (!reader.failure) {
    auto parsed = text::parse_rfc3339(localized);
    if (parsed)
      frame.last_localization_utc = *parsed;
    else
      reader.refuse("lastLocalizationUtc must be RFC3339 UTC");
  }
  read_world_pose(reader, handoff->find("roomOriginWorldPose"), frame);
  frame.front_wall_normal_room_frame = reader.triple("frontWallNormalRoomFrame");
  frame.front_wall_center_room_frame = reader.triple("frontWallCenterRoomFrame");
  // Only the extent must be non-negative; the normal and centre may hold negative components.
  frame.front_wall_extent_meters = reader.triple("frontWallExtentMeters", true);
  frame.transform_composition_order = reader.text("transformCompositionOrder");
  if (!reader.failure && frame.transform_composition_order != kCompositionOrder)
    reader.refuse("transformCompositionOrder must be " + std::string(kCompositionOrder));
  // Moves out the first failure recorded by any read or check above.
  if (reader.failure) return Unexpected(std::move(*reader.failure));

  // The context is given the address of the scene value held in the optional, along with both
  // counters.
  return RuntimeHandoffContext{std::move(frame), &*scene, scene_revision, input_sequence};
}

Expected<std::vector<RuntimeCommand>, DispatchBuildError> compile_input_commands(
    const trigger_graph::TriggerGraphRevision& published, std::uint64_t graph_revision,
    std::string_view event_id, const std::vector<std::string>& trigger_ids,
    const RuntimeHandoffContext& context) {
  // Any issue blocks compilation and carries every issue found. Callers that already validated and
  // indexed the graph call compile_validated_input_commands directly.
  std::vector<trigger_graph::TriggerGraphIssue> issues =
      trigger_graph::validate_trigger_graph(published.graph);
  if (!issues.empty()) return Unexpected(DispatchBuildError::blocked(std::move(issues)));
  return compile_validated_input_commands(published, graph_revision, event_id, trigger_ids, context,
                                          trigger_graph::index_trigger_graph(published.graph));
}

Expected<std::vector<RuntimeCommand>, DispatchBuildError> compile_validated_input_commands(
    const trigger_graph::TriggerGraphRevision& published, std::uint64_t graph_revision,
    std::string_view event_id, const std::vector<std::string>& trigger_ids,
    const RuntimeHandoffContext& context, const trigger_graph::GraphIndex& index) {
  const trigger_graph::TriggerGraph& graph = published.graph;

  // Only what an event can reach is looked at: the fired triggers and the edges that leave them,
  // each id standing for the first node of that id.
  std::unordered_map<std::string_view, std::size_t> trigger_positions;
  // A repeated trigger id keeps its last position: ["a", "b", "a"] maps a to 2 and b to 1.
  for (std::size_t i = 0; i < trigger_ids.size(); ++i) trigger_positions.insert_or_assign(trigger_ids[i], i);
  for (const std::string& id : trigger_ids) {
    const std::optional<std::size_t> node = index.first_node(id);
    // Every given id, repeats included, must resolve to a trigger node; the first that does not is
    // reported.
    if (!node || !graph.nodes[*node].is_trigger()) return Unexpected(DispatchBuildError::missing_trigger(id));
  }
  std::vector<std::size_t> leaving;
  // Each distinct id is visited once, in the map's unspecified order; the sort below restores the
  // graph's edge order.
  for (const auto& [id, position] : trigger_positions) {
    const auto edges = index.edges_leaving(id);
    leaving.insert(leaving.end(), edges.begin(), edges.end());
  }
  std::sort(leaving.begin(), leaving.end());  // the graph's edge order

  // Edges to missing or disabled actions are passed over.
  std::vector<CompiledAction> actions;
  for (const std::size_t at : leaving) {
    const trigger_graph::GraphEdge& edge = graph.edges[at];
    const std::optional<std::size_t> target = index.first_node(edge.to_node_id);
    // Actions missing from the graph and nodes that are not actions both give nullptr here.
    const trigger_graph::GraphNode::Action* action = target ? graph.nodes[*target].action() : nullptr;
    if (action == nullptr || !action->enabled) continue;
    // The position of the trigger the edge leaves, which ranks actions by the order the triggers
    // were given.
    actions.push_back(CompiledAction{edge.id, action, trigger_positions.at(edge.from_node_id), edge.order});
  }

  // Within a conflict group the highest priority wins; priority then plays no further part.
  std::stable_sort(actions.begin(), actions.end(), sorted_for_conflicts);
  // Views into conflict_group strings owned by the graph's nodes, which outlive this call.
  std::set<std::string_view> kept_groups;
  std::vector<CompiledAction> kept;
  for (CompiledAction& compiled : actions) {
    const std::optional<std::string>& group = compiled.action->conflict_group;
    // Actions without a group are always kept; for a group, only the first in conflict order
    // inserts its name.
    if (!group || kept_groups.insert(*group).second) kept.push_back(std::move(compiled));
  }
  actions = std::move(kept);
  // Dispatch order leaves priority out: trigger position, then edge order, edge id and action id.
  std::stable_sort(actions.begin(), actions.end(), sorted_for_dispatch);

  std::vector<RuntimeCommand> commands;
  commands.reserve(actions.size());
  // Ordinals count from 0 in dispatch order; the first command that fails to build ends
  // compilation with its error, and no partial list is returned.
  for (std::size_t ordinal = 0; ordinal < actions.size(); ++ordinal) {
    auto command = build_runtime_action_command(actions[ordinal], ordinal, graph_revision, event_id, context);
    if (!command) return Unexpected(std::move(command).error());
    commands.push_back(std::move(*command));
  }
  return commands;
}

}  // namespace qm::dispatch
