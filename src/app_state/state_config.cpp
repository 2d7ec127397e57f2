#include "app_state/state_config.hpp"

#include <utility>

namespace qm::app_state {

void StateConfig::set_data_dir(std::filesystem::path folder) {
  registry_path = folder / "registry.doc";
  mappings_path = folder / "mappings.doc";
  trigger_graph_path = folder / "trigger-graph.doc";
  scene_path = folder / "scene.doc";
  data_dir = std::move(folder);
}

}  // namespace qm::app_state
