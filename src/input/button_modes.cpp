#include "input/button_modes.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace qm::input {

std::string registry_signature(const registry::ProjectRegistry& registry) {
  std::string out = registry.project_uuid.to_string();
  out += '|';
  out += registry.source_sha256.value_or("");
  for (const registry::RegistryButton& button : registry.buttons) {
    out += '|';
    out += button.uuid.to_string();
    out += ':';
    out += button.mode;
    out += button.tombstoned ? ":true:" : ":false:";
    out += text::format_utc_display(button.last_seen_utc);
  }
  return out;
}

namespace {

void sign(ButtonModeState& cache, const registry::ProjectRegistry& registry) {
  std::string signature = registry_signature(registry);
  if (cache.registry_signature != signature) {
    cache.registry_signature = std::move(signature);
    cache.toggles.clear();
  }
}

bool same_installed(const std::weak_ptr<const registry::ProjectRegistry>& signed_registry,
                    const std::shared_ptr<const registry::ProjectRegistry>& installed) {
  // By owner, not address: a registry freed since could have left its address to a new one.
  return !signed_registry.owner_before(installed) && !installed.owner_before(signed_registry) &&
         !signed_registry.expired();
}

std::variant<ModeDecision, ModeError> decide(ButtonModeState& cache,
                                             const registry::ProjectRegistry& registry,
                                             const InputEvent& event) {
  auto button = std::find_if(registry.buttons.begin(), registry.buttons.end(), [&](const auto& candidate) {
    return candidate.uuid == event.button_uuid && !candidate.tombstoned;
  });
  if (button == registry.buttons.end())
    return ModeDecision{ModeOutcome{false, false, event.value}, std::nullopt};
  const std::optional<std::string> mode = parse_button_mode(button->mode);
  if (!mode) return ModeError{};
  if (*mode == "momentary") return ModeDecision{ModeOutcome{true, false, event.value}, event};
  if (event.value == 0) return ModeDecision{ModeOutcome{false, true, 0}, std::nullopt};
  bool& state = cache.toggles[event.project_uuid.to_string() + "/" + event.button_uuid.to_string()];
  state = !state;  // a missing state reads as off, so the first press turns it on
  InputEvent effective = event;
  effective.value = state ? 1 : 0;
  return ModeDecision{ModeOutcome{true, false, effective.value}, std::move(effective)};
}

}  // namespace

std::variant<ModeDecision, ModeError> evaluate_button_mode(ButtonModeState& cache,
                                                           const registry::ProjectRegistry& registry,
                                                           const InputEvent& event) {
  sign(cache, registry);
  cache.signed_registry.reset();  // signed from a registry that may yet change in place
  return decide(cache, registry, event);
}

std::variant<ModeDecision, ModeError> evaluate_button_mode(
    ButtonModeState& cache, const std::shared_ptr<const registry::ProjectRegistry>& installed,
    const InputEvent& event) {
  if (!same_installed(cache.signed_registry, installed) || !cache.registry_signature) {
    sign(cache, *installed);
    cache.signed_registry = installed;
  }
  return decide(cache, *installed, event);
}

std::vector<std::string_view> trigger_kinds_for_input(std::string_view event_kind, std::string_view mode_text,
                                                      std::uint8_t value) {
  std::vector<std::string_view> kinds;
  if (event_kind != kButtonInputEventKind) return kinds;
  kinds.push_back("button");
  if (mode_text == "momentary" && value == 1) kinds.push_back("buttonPress");
  if (mode_text == "momentary" && value == 0) kinds.push_back("buttonRelease");
  if (mode_text == "toggle") kinds.push_back("buttonToggle");
  return kinds;
}

std::vector<std::string> find_matching_trigger_nodes(const trigger_graph::TriggerGraph& graph,
                                                     std::string_view button_uuid,
                                                     std::string_view event_kind, std::string_view mode_text,
                                                     std::uint8_t value) {
  return find_matching_trigger_nodes(graph, trigger_graph::index_trigger_graph(graph), button_uuid,
                                     event_kind, mode_text, value);
}

std::vector<std::string> find_matching_trigger_nodes(const trigger_graph::TriggerGraph& graph,
                                                     const trigger_graph::GraphIndex& index,
                                                     std::string_view button_uuid,
                                                     std::string_view event_kind, std::string_view mode_text,
                                                     std::uint8_t value) {
  const std::vector<std::string_view> kinds = trigger_kinds_for_input(event_kind, mode_text, value);
  std::vector<std::pair<std::size_t, const std::string*>> kept;
  for (const std::size_t at : index.triggers_of_source(button_uuid)) {
    const trigger_graph::GraphNode::Trigger* trigger = graph.nodes[at].trigger();
    auto kind = std::find(kinds.begin(), kinds.end(), trigger->kind);
    if (kind != kinds.end()) kept.emplace_back(static_cast<std::size_t>(kind - kinds.begin()), &trigger->id);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const auto& [position, id] : kept) ids.push_back(*id);
  return ids;
}

}  // namespace qm::input
