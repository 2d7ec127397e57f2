#include "workspace/paths.hpp"

namespace qm::workspace {

WorkspacePaths workspace_paths(const std::filesystem::path& data_dir, std::string_view project_id) {
  WorkspacePaths paths;
  paths.dir = data_dir / "workspaces" / std::filesystem::path(project_id);
  paths.registry = paths.dir / "registry.doc";
  paths.mappings = paths.dir / "mappings.doc";
  paths.trigger_graph = paths.dir / "trigger-graph.doc";
  paths.scene = paths.dir / "scene.doc";
  return paths;
}

}  // namespace qm::workspace
