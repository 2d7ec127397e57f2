#pragma once
// From a button event to its runtime commands: the room-frame hand-off read from the open scene,
// then the walk from the fired triggers to the enabled actions, ordered, with conflict groups
// resolved, one command per action.
//
//   auto context = build_runtime_handoff_context(scene, scene_revision, event.sequence);
//   if (!context) return conflict(context.error().display());                 // 409
//   auto commands = compile_input_commands(published, published.revision, event_id, fired, *context);
//   if (!commands) return bad_request(commands.error().display());             // 400
//
// Both are pure. The caller holds the scene's read lock from the hand-off until the commands are
// handed to the dispatch task, so the scene and its revision stay together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/runtime_command.hpp"
#include "expected/expected.hpp"
#include "json/value.hpp"
#include "trigger_graph/graph.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/graph_index.hpp"

namespace qm::dispatch {

// The hand-off object is the scene's "runtimeHandoff", else "handoffContext", else "frame" (the
// first key present decides, usable or not). Keys are checked in a fixed order; the first that
// fails decides the error. The context refers to `scene`, which must outlive it.
Expected<RuntimeHandoffContext, DispatchBuildError> build_runtime_handoff_context(
    const std::optional<json::Value>& scene, std::uint64_t scene_revision, std::uint64_t input_sequence);
// A temporary scene would be gone before the context is used.
Expected<RuntimeHandoffContext, DispatchBuildError> build_runtime_handoff_context(
    std::optional<json::Value>&& scene, std::uint64_t scene_revision, std::uint64_t input_sequence) = delete;

// The event's commands in dispatch order (possibly none). A graph that fails validation is
// Blocked; a fired id that names no trigger node is MissingTrigger; the first action whose command
// cannot be built fails the whole event.
Expected<std::vector<RuntimeCommand>, DispatchBuildError> compile_input_commands(
    const trigger_graph::TriggerGraphRevision& published, std::uint64_t graph_revision,
    std::string_view event_id, const std::vector<std::string>& trigger_ids,
    const RuntimeHandoffContext& context);

// The same for a lane the caller has already validated and found without issues, with the lane's
// index: a show's graph takes far longer to validate and index than the rest of a press, so a
// caller may keep both for the document they came from.
Expected<std::vector<RuntimeCommand>, DispatchBuildError> compile_validated_input_commands(
    const trigger_graph::TriggerGraphRevision& published, std::uint64_t graph_revision,
    std::string_view event_id, const std::vector<std::string>& trigger_ids,
    const RuntimeHandoffContext& context, const trigger_graph::GraphIndex& index);

}  // namespace qm::dispatch
