#include "domain/button_mapping_output.hpp"

#include <utility>

#include "json/record.hpp"

namespace qm::domain {
namespace {

json::Value effect_state_value(const EffectState& state) {
  json::Object headers;
  for (const auto& [name, value] : state.headers) headers.insert_or_assign(name, json::Value(value));
  json::Object object;
  object.insert_or_assign("apiUrl", json::Value(state.api_url));
  object.insert_or_assign("method", json::Value(effect_http_method_text(state.method)));
  object.insert_or_assign("headers", json::Value(std::move(headers)));
  object.insert_or_assign("body", state.body ? *state.body : json::Value());
  object.insert_or_assign("properties", state.properties);
  return object;
}

json::Value transition_value(const TransitionSpec& transition) {
  json::Object object;
  object.insert_or_assign("durationMs", json::Value(static_cast<unsigned long long>(transition.duration_ms)));
  object.insert_or_assign("delayMs", json::Value(static_cast<unsigned long long>(transition.delay_ms)));
  object.insert_or_assign("easing", json::Value(transition.easing));
  return object;
}

}  // namespace

std::string mapping_list_response_body(const std::vector<ButtonMapping>& mappings) {
  return json::to_compact(mappings);
}

json::Value button_mapping_to_value(const ButtonMapping& mapping) {
  json::Object object;
  object.insert_or_assign("mappingUuid", json::Value(mapping.mapping_uuid.to_string()));
  object.insert_or_assign("name", json::Value(mapping.name));
  object.insert_or_assign("buttonUuid", json::Value(mapping.button_uuid.to_string()));
  object.insert_or_assign("targetObjectId", json::Value(mapping.target_object_id));
  object.insert_or_assign("effectKind", json::Value(effect_kind_text(mapping.effect_kind)));
  object.insert_or_assign("enabled", json::Value(mapping.enabled));
  object.insert_or_assign("target", json::Value(mapping_target_text(mapping.target)));
  object.insert_or_assign("states", effect_states_to_value(mapping.states));
  object.insert_or_assign("transitions", transitions_to_value(mapping.transitions));
  object.insert_or_assign("priority", json::Value(static_cast<long long>(mapping.priority)));
  object.insert_or_assign("conflictGroup",
                          mapping.conflict_group ? json::Value(*mapping.conflict_group) : json::Value());
  object.insert_or_assign("createdAtUtc", mapping.created_at_utc
                                              ? json::Value(text::format_rfc3339(*mapping.created_at_utc))
                                              : json::Value());
  object.insert_or_assign("updatedAtUtc", json::Value(text::format_rfc3339(mapping.updated_at_utc)));
  return object;
}

void add_mapping_list_member(json::Object& object, std::string key,
                             const std::vector<ButtonMapping>& mappings) {
  json::Array array;
  array.reserve(mappings.size());
  for (const ButtonMapping& mapping : mappings) array.push_back(button_mapping_to_value(mapping));
  object.insert_or_assign(std::move(key), json::Value(std::move(array)));
}

json::Value effect_states_to_value(const BinaryEffectStates& states) {
  json::Object object;
  add_effect_state_member(object, "off", states.off);
  add_effect_state_member(object, "on", states.on);
  return object;
}

json::Value transitions_to_value(const BinaryTransitions& transitions) {
  json::Object object;
  add_transition_member(object, "off", transitions.off);
  add_transition_member(object, "on", transitions.on);
  return object;
}

void add_effect_state_member(json::Object& object, std::string key, const EffectState& state) {
  object.insert_or_assign(std::move(key), effect_state_value(state));
}

void add_transition_member(json::Object& object, std::string key, const TransitionSpec& transition) {
  object.insert_or_assign(std::move(key), transition_value(transition));
}

}  // namespace qm::domain
