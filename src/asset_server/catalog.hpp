#pragma once
// The player asset catalogue: everything the asset listener may serve, decided once at start-up
// and read-only afterwards.
//
//   auto catalog = prepare_player_asset_catalog(config);
//   if (!catalog) return catalog.error();   // "player asset root not found: /srv/p (No such ...)"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asset_server/asset_server_config.hpp"
#include "asset_server/asset_server_error.hpp"
#include "asset_server/document_wrapper.hpp"
#include "asset_server/model.hpp"
#include "asset_server/open_file.hpp"
#include "expected/expected.hpp"

namespace qm::asset_server {

struct PlayerAssetCatalog {
  std::filesystem::path player_asset_root;
  // The player asset root first, then the content files roots in configuration order; nothing
  // outside them is ever served.
  std::vector<std::filesystem::path> allowed_roots;
  // The same roots opened once (parallel to allowed_roots), so a lookup resolves a path beneath its
  // root in one system call. A root without one is checked by its path.
  std::vector<std::shared_ptr<const OpenFile>> root_folders;
  std::vector<PlayerAssetModel> models;
  std::vector<DocumentWrapperReport> document_wrappers;
  // Exact (decoded) request path to file.
  std::unordered_map<std::string, std::filesystem::path> url_map;
};

// The whole start-up scan; reads the file system only. Fails with one error and never gives a
// partial catalogue.
Expected<PlayerAssetCatalog, AssetServerError> prepare_player_asset_catalog(AssetServerConfig config);

// The canonical folder, or RootNotFound, RootMetadataUnavailable or RootNotDirectory naming
// `label` ("player asset root not found: …").
Expected<std::filesystem::path, AssetServerError> validate_asset_root(const std::filesystem::path& path,
                                                                      std::string_view label);

// Appends a model for every `.glb` file under `folder`; a missing folder adds nothing.
Expected<void, AssetServerError> scan_player_asset_models(const std::filesystem::path& files_root,
                                                          const std::filesystem::path& folder,
                                                          std::string_view source_kind,
                                                          std::vector<PlayerAssetModel>& models);

}  // namespace qm::asset_server
