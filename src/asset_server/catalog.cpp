#include "asset_server/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "asset_server/asset_path.hpp"
#include "asset_server/directory_walk.hpp"
#include "asset_server/file_reading.hpp"
#include "platform/os_error.hpp"

namespace qm::asset_server {

namespace {

constexpr std::string_view kPlayerAssetRootLabel = "player asset root";
constexpr std::string_view kContentFilesRootLabel = "Direridav content files root";

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Expected<void, AssetServerError> scan_document_wrappers(const std::filesystem::path& files_root,
                                                        std::vector<DocumentWrapperReport>& reports) {
  const std::filesystem::path documents = files_root / "Documents";
  if (!is_directory_following_links(documents)) return {};
  auto files = list_files_with_extension(documents, "doc", files_root);
  if (!files) return Unexpected(files.error());
  for (const auto& file : *files) {
    if (!is_document_wrapper_name(convert_path_to_string(file.filename()))) continue;
    auto report = read_document_wrapper(file);
    if (!report) return Unexpected(AssetServerError::file_unreadable(report.error()));
    reports.push_back(std::move(*report));
  }
  return {};
}

std::unordered_map<std::string, std::filesystem::path> build_url_map(
    const std::vector<PlayerAssetModel>& models, const AssetServerConfig& config) {
  std::unordered_map<std::string, std::filesystem::path> map;
  for (const auto& model : models) {
    map.insert_or_assign(model.url_path, model.source_file);
    if (model.url_path.starts_with("/assets")) {
      map.insert_or_assign("/models" + model.url_path.substr(7), model.source_file);
    }
  }
  if (config.compatibility_model_name && config.compatibility_asset_url_path) {
    for (const auto& model : models) {
      if (ascii_iequals(model.source_file.filename().string(), *config.compatibility_model_name)) {
        map.insert_or_assign(make_asset_url_path(*config.compatibility_asset_url_path), model.source_file);
        break;
      }
    }
  }
  return map;
}

}  // namespace

Expected<std::filesystem::path, AssetServerError> validate_asset_root(const std::filesystem::path& path,
                                                                      std::string_view label) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return Unexpected(AssetServerError::root_not_found(label, convert_path_to_string(path),
                                                       platform::OsError::from(ec).display()));
  }
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) {
    return Unexpected(AssetServerError::root_metadata_unavailable(label, convert_path_to_string(canonical),
                                                                  last_os_error_text()));
  }
  if (!S_ISDIR(info.st_mode)) {
    return Unexpected(AssetServerError::root_not_directory(label, convert_path_to_string(canonical)));
  }
  return canonical;
}

Expected<void, AssetServerError> scan_player_asset_models(const std::filesystem::path& files_root,
                                                          const std::filesystem::path& folder,
                                                          std::string_view source_kind,
                                                          std::vector<PlayerAssetModel>& models) {
  if (!is_directory_following_links(folder)) return {};
  auto files = list_files_with_extension(folder, "glb", files_root);
  if (!files) return Unexpected(files.error());
  for (const auto& file : *files) {
    auto model = describe_player_asset_model(file, source_kind, files_root, folder);
    if (!model) return Unexpected(AssetServerError::file_unreadable(model.error()));
    models.push_back(std::move(*model));
  }
  return {};
}

Expected<PlayerAssetCatalog, AssetServerError> prepare_player_asset_catalog(AssetServerConfig config) {
  PlayerAssetCatalog catalog;
  auto player_root = validate_asset_root(config.player_asset_root, kPlayerAssetRootLabel);
  if (!player_root) return Unexpected(player_root.error());
  catalog.player_asset_root = *player_root;
  catalog.allowed_roots.push_back(*player_root);

  std::vector<std::filesystem::path> content_roots;
  for (const auto& configured : config.content_files_root) {
    auto root = validate_asset_root(configured, kContentFilesRootLabel);
    if (!root) return Unexpected(root.error());
    content_roots.push_back(*root);
    catalog.allowed_roots.push_back(*root);
  }

  for (const auto& root : content_roots) {
    auto scanned = scan_player_asset_models(root, root / "Object3D", kObject3dSourceKind, catalog.models);
    if (!scanned) return Unexpected(scanned.error());
  }
  if (catalog.models.empty()) {
    auto scanned =
        scan_player_asset_models(*player_root, *player_root / "assets", kFallbackSourceKind, catalog.models);
    if (!scanned) return Unexpected(scanned.error());
  }

  for (const auto& root : content_roots) {
    auto scanned = scan_document_wrappers(root, catalog.document_wrappers);
    if (!scanned) return Unexpected(scanned.error());
  }

  catalog.url_map = build_url_map(catalog.models, config);
  for (const auto& root : catalog.allowed_roots) {
    // Without a descriptor (none left, say) the root is still checked, by its path.
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    catalog.root_folders.push_back(fd >= 0 ? std::make_shared<const OpenFile>(fd) : nullptr);
  }
  return catalog;
}

}  // namespace qm::asset_server
