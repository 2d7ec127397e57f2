#pragma once
// Builds a trigger graph equivalent to a list of button mappings: per mapping, in ascending order
// of mappingUuid, a button trigger, an action and the edge between them. Every mapping is carried
// over, disabled and invalid ones too; the result is not validated here. Pure and deterministic.

#include <string>
#include <vector>

#include "domain/button_mapping.hpp"
#include "trigger_graph/graph.hpp"

namespace qm::trigger_graph {

TriggerGraph migrate_button_mappings_to_trigger_graph(std::string graph_id, std::string name,
                                                      const std::vector<domain::ButtonMapping>& mappings);

}  // namespace qm::trigger_graph
