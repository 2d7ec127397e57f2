#pragma once
// The player asset catalogue: everything the asset listener may serve, decided once at start-up
// and read-only afterwards.
//
//   auto catalog = prepare_player_asset_catalog(config);   // host::AssetServerConfig
//   if (!catalog) return catalog.error();   // "player asset root not found: /srv/p (No such ...)"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asset_server/document_wrapper.hpp"
#include "asset_server/model.hpp"
#include "expected/expected.hpp"
#include "host/host_config.hpp"

namespace qm::asset_server {

using AssetServerConfig = host::AssetServerConfig;

struct PlayerAssetCatalog {
  std::filesystem::path player_asset_root;
  // The player asset root first, then the content files roots in configuration order; nothing
  // outside them is ever served.
  std::vector<std::filesystem::path> allowed_roots;
  std::vector<PlayerAssetModel> models;
  std::vector<DocumentWrapperReport> document_wrappers;
  // Exact (decoded) request path to file.
  std::unordered_map<std::string, std::filesystem::path> url_map;
};

// The whole start-up scan; reads the file system only. Fails with one text and never gives a
// partial catalogue.
Expected<PlayerAssetCatalog, std::string> prepare_player_asset_catalog(AssetServerConfig config);

// The canonical folder, or "{label} not found: …", "{label} metadata unavailable: …",
// "{label} must be a directory: …".
Expected<std::filesystem::path, std::string> validate_asset_root(const std::filesystem::path& path,
                                                                 std::string_view label);

// Appends a model for every `.glb` file under `folder`; a missing folder adds nothing.
Expected<void, std::string> scan_player_asset_models(const std::filesystem::path& files_root,
                                                     const std::filesystem::path& folder,
                                                     std::string_view source_kind,
                                                     std::vector<PlayerAssetModel>& models);

}  // namespace qm::asset_server
