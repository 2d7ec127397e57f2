#pragma once
// What the asset listener is told at start-up; the host fills it from the command line.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::asset_server {

struct AssetServerConfig {
  std::filesystem::path player_asset_root;
  std::vector<std::filesystem::path> content_files_root;  // command-line order, duplicates kept
  // The model (file name, ASCII case ignored) that the compatibility URL path also serves.
  std::optional<std::string> compatibility_model_name;
  std::optional<std::string> compatibility_asset_url_path;
};

}  // namespace qm::asset_server
