#pragma once
// What a button event means under its button's mode, and which trigger nodes it fires.
//
//   auto holding = co_await state.button_modes->lock.lock();
//   auto decided = evaluate_button_mode(state.button_modes->value, registry, event);

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "input/button_mode_state.hpp"
#include "input/input_event.hpp"
#include "registry/project_registry.hpp"
#include "trigger_graph/graph.hpp"
#include "trigger_graph/graph_index.hpp"

namespace qm::input {

// The "mode" object of an input answer.
struct ModeOutcome {
  bool dispatch = false;
  bool ignored_release = false;
  std::uint8_t value = 0;

  bool operator==(const ModeOutcome&) const = default;
};

struct ModeDecision {
  ModeOutcome outcome;
  std::optional<InputEvent> effective;  // none when nothing is to be dispatched
};

// The button's stored mode is neither momentary nor toggle.
struct ModeError {};

// The projectUuid, the source digest or "", then per button (tombstones too)
// "uuid:mode:tombstoned:lastSeen" — all joined by "|".
std::string registry_signature(const registry::ProjectRegistry& registry);

// Under the cache's lock: a changed registry signature empties the toggle states first; then a
// momentary button passes its value on, a toggle release is ignored, and a toggle press flips
// (first press: on) and passes the new state on as the value.
std::variant<ModeDecision, ModeError> evaluate_button_mode(ButtonModeState& cache,
                                                           const registry::ProjectRegistry& registry,
                                                           const InputEvent& event);

// The same for the installed registry (never changed in place): its signature is built only when
// it is not the one the cache last signed.
std::variant<ModeDecision, ModeError> evaluate_button_mode(
    ButtonModeState& cache, const std::shared_ptr<const registry::ProjectRegistry>& installed,
    const InputEvent& event);

// "button" always, then "buttonPress"/"buttonRelease" for a momentary press/release, or
// "buttonToggle" for a toggle: the mode text compared as stored, byte for byte.
std::vector<std::string_view> trigger_kinds_for_input(std::string_view event_kind, std::string_view mode_text,
                                                      std::uint8_t value);

// The ids of the button's trigger nodes whose kind fires, ordered by kind position, then by id.
std::vector<std::string> find_matching_trigger_nodes(const trigger_graph::TriggerGraph& graph,
                                                     std::string_view button_uuid,
                                                     std::string_view event_kind, std::string_view mode_text,
                                                     std::uint8_t value);
// The same through the graph's index, as a press does.
std::vector<std::string> find_matching_trigger_nodes(const trigger_graph::TriggerGraph& graph,
                                                     const trigger_graph::GraphIndex& index,
                                                     std::string_view button_uuid,
                                                     std::string_view event_kind, std::string_view mode_text,
                                                     std::uint8_t value);

}  // namespace qm::input
