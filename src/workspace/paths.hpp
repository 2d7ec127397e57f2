#pragma once

#include <filesystem>
#include <string_view>

namespace qm::workspace {

// Where one project's documents live. Other subsystems keep their own workspace files in `dir`.
struct WorkspacePaths {
  std::filesystem::path dir;  // <data folder>/workspaces/<projectId>
  std::filesystem::path registry;
  std::filesystem::path mappings;
  std::filesystem::path trigger_graph;
  std::filesystem::path scene;
};

// Touches no file. The project id's character rule keeps it a single path component.
WorkspacePaths workspace_paths(const std::filesystem::path& data_dir, std::string_view project_id);

}  // namespace qm::workspace
