#pragma once
// The two forms in which button mappings leave the service besides the document: the response
// body of the mapping endpoints (compact, keys in declared order) and free-form JSON values
// (keys sorted, as every json::Value holds them) for the admin detail view and the trigger graph.
// Absent optional values are written as null in both, never left out. Neither form can fail.
//
//   net::Response::json(200, domain::mapping_list_response_body(slot.draft));
//   json::Object view;
//   domain::add_mapping_list_member(view, "draft", set.draft);
//   domain::add_mapping_list_member(view, "published", set.published);

#include <string>
#include <vector>

#include "domain/button_mapping.hpp"
#include "json/value.hpp"

namespace qm::domain {

// Compact JSON array of the mappings in list order; "[]" for an empty list.
std::string mapping_list_response_body(const std::vector<ButtonMapping>& mappings);

// Adds `key` with the array of the mappings' values, in list order, to an object being built.
void add_mapping_list_member(json::Object& object, std::string key,
                             const std::vector<ButtonMapping>& mappings);
json::Value button_mapping_to_value(const ButtonMapping& mapping);

// {"off": ..., "on": ...}; the trigger-graph migration stores these inside its action nodes.
json::Value effect_states_to_value(const BinaryEffectStates& states);
json::Value transitions_to_value(const BinaryTransitions& transitions);

void add_effect_state_member(json::Object& object, std::string key, const EffectState& state);
void add_transition_member(json::Object& object, std::string key, const TransitionSpec& transition);

}  // namespace qm::domain
