#pragma once
// What the player asset server knows of one `.glb` model: identity, where it lies, its URL, size,
// digest and a readiness report for headsets taken from an optional optimization sidecar and a
// fixed size budget.
//
//   auto model = describe_player_asset_model(root / "Object3D/Duck/Duck.glb", kObject3dSourceKind,
//                                            root, root / "Object3D");
//   if (!model) return model.error();   // the operating system's error text

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qm::asset_server {

inline constexpr std::string_view kObject3dSourceKind = "Direridav Files/Object3D";
inline constexpr std::string_view kFallbackSourceKind = "fallback player-lan-assets";
// Larger models are refused for the headset demo: they do not load reliably on the device.
inline constexpr std::uint64_t kModelByteBudget = 26214400;

struct ModelDependency {
  std::string uri;
  std::string path;
  std::string url_path;
  std::string runtime_url_template;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> sha256;
  bool missing = false;
  std::optional<std::string> error;
};

struct ModelOptimizationReport {
  std::string status;
  std::string actual_format;
  bool optimized_for_quest = false;
  bool content_library_ready = false;
  std::optional<std::string> metadata_path;
  std::vector<std::string> warnings;
  std::vector<std::string> blocking_warnings;
  std::optional<json::Value> details;
};

struct PlayerAssetModel {
  std::string id;
  std::string display_name;
  std::string asset_folder;
  std::string source_kind;
  std::string source_path;
  std::filesystem::path source_file;  // the same path, exactly as the file system spells it
  std::string files_root;
  // The decoded request path the model is served under ("/assets/Duck/Duck.glb"); written to JSON
  // percent-encoded.
  std::string url_path;
  std::string content_type;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::vector<ModelDependency> dependencies;
  ModelOptimizationReport optimization;
  // Absolute download URL; set only in the manifest.
  std::optional<std::string> url;
};

Expected<PlayerAssetModel, std::string> describe_player_asset_model(
    const std::filesystem::path& file, std::string_view source_kind, const std::filesystem::path& files_root,
    const std::filesystem::path& scanned_folder);

// The string items of an array, in order; other items skipped; empty for anything but an array.
std::vector<std::string> collect_json_string_array(const json::Value* value);

// Writes the model as its JSON object, members in declared order, absent values as null.
void write_player_asset_model(json::Writer& out, const PlayerAssetModel& model);

}  // namespace qm::asset_server
