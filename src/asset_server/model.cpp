#include "asset_server/model.hpp"

#include <sys/stat.h>

#include <array>

#include "asset_server/asset_path.hpp"
#include "asset_server/content_type.hpp"
#include "asset_server/file_reading.hpp"
#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qm::asset_server {

namespace {

constexpr std::string_view kNoSidecarWarning =
    "No adjacent metadata or Files\\Documents\\*.hxmeta.doc raw-JSON sidecar was found. Validate Quest-safe "
    "mesh/texture budgets, scale/origin, and material preservation before client demo publish.";
constexpr std::string_view kUnreadableSidecarWarning =
    "Optimization metadata wrapper exists but could not be parsed as raw JSON.";
constexpr std::string_view kOverBudgetWarning = "Model exceeds 25 MB demo safety budget.";

bool id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Every character outside [A-Za-z0-9._-] becomes one '-', then '-' is trimmed at both ends.
std::string model_id(std::string_view relative) {
  std::string id;
  for (std::size_t i = 0; i < relative.size();) {
    const auto b = static_cast<unsigned char>(relative[i]);
    if (b < 0x80) {
      id += id_character(relative[i]) ? relative[i] : '-';
      ++i;
      continue;
    }
    // `relative` is valid UTF-8 (lossy text): skip the continuation bytes of this character.
    id += '-';
    ++i;
    while (i < relative.size() && (static_cast<unsigned char>(relative[i]) & 0xC0) == 0x80) ++i;
  }
  const std::size_t first = id.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = id.find_last_not_of('-');
  return id.substr(first, last - first + 1);
}

bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A sidecar must lie inside the files root: its content is published in the manifest, and a link
// must not carry a file from elsewhere on the machine onto the network.
bool inside_files_root(const std::filesystem::path& candidate, const std::filesystem::path& files_root) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(candidate, ec);
  if (ec) return false;
  const auto root = std::filesystem::canonical(files_root, ec);
  return !ec && path_is_inside(real, root);
}

const json::Value* at_pointer(const json::Value& value, std::string_view first, std::string_view second) {
  const json::Value* outer = value.find(first);
  return outer ? outer->find(second) : nullptr;
}

void read_sidecar(const std::filesystem::path& file, const std::filesystem::path& files_root,
                  ModelOptimizationReport& report) {
  const std::string stem = file.stem().string();
  const std::filesystem::path folder = file.parent_path();
  const std::filesystem::path documents = files_root / "Documents";
  const std::array<std::filesystem::path, 9> candidates{
      folder / (stem + ".optimization.json"),
      folder / (stem + ".optimization.doc"),
      folder / (stem + ".optimization.hxcfg.doc"),
      folder / (stem + ".hxmeta.doc"),
      folder / "optimization.json",
      folder / "optimization.doc",
      documents / (stem + ".hxmeta.doc"),
      documents / (stem + ".optimization.hxmeta.doc"),
      documents / (stem + ".optimization.doc"),
  };
  const std::filesystem::path* sidecar = nullptr;
  for (const auto& candidate : candidates) {
    if (is_regular_file_following_links(candidate) && inside_files_root(candidate, files_root)) {
      sidecar = &candidate;
      break;
    }
  }
  if (sidecar == nullptr) {
    report.status = "metadata-missing-review-required";
    report.warnings = {std::string(kNoSidecarWarning)};
    return;
  }
  report.metadata_path = convert_path_to_string(*sidecar);
  auto bytes = read_file_bytes(*sidecar);
  std::optional<json::Value> parsed;
  if (bytes && text::is_valid_utf8(*bytes)) {
    auto value = json::parse(*bytes);
    if (value) parsed = std::move(*value);
  }
  if (!parsed) {
    report.status = "metadata-unreadable";
    report.warnings = {std::string(kUnreadableSidecarWarning)};
    return;
  }
  const json::Value* status = at_pointer(*parsed, "optimization", "status");
  if (status == nullptr) status = parsed->find("status");
  report.status = status && status->is_string() ? status->as_string() : "metadata-present";
  report.warnings = collect_json_string_array(parsed->find("warnings"));
  for (auto& warning : collect_json_string_array(at_pointer(*parsed, "optimization", "warnings"))) {
    report.warnings.push_back(std::move(warning));
  }
  report.details = std::move(*parsed);
}

void write_optional_string(json::Writer& out, const std::optional<std::string>& text) {
  if (text)
    out.string(*text);
  else
    out.null();
}

void write_strings(json::Writer& out, const std::vector<std::string>& items) {
  out.begin_array();
  for (const auto& item : items) out.string(item);
  out.end_array();
}

}  // namespace

std::vector<std::string> collect_json_string_array(const json::Value* value) {
  std::vector<std::string> items;
  if (value == nullptr || !value->is_array()) return items;
  for (const auto& item : value->as_array()) {
    if (item.is_string()) items.push_back(item.as_string());
  }
  return items;
}

Expected<PlayerAssetModel, std::string> describe_player_asset_model(
    const std::filesystem::path& file, std::string_view source_kind, const std::filesystem::path& files_root,
    const std::filesystem::path& scanned_folder) {
  std::string relative = convert_path_to_string(file.lexically_relative(scanned_folder).generic_string());
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }

  PlayerAssetModel model;
  model.url_path = make_asset_url_path("/assets/" + relative);

  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return Unexpected(last_os_error_text());

  model.id = model_id(relative);
  model.display_name = convert_path_to_string(file.stem());
  model.asset_folder = relative.substr(0, relative.find('/'));
  model.source_kind = std::string(source_kind);
  model.source_path = convert_path_to_string(file);
  model.source_file = file;
  model.files_root = convert_path_to_string(files_root);
  model.optimization.actual_format = lowercase_path_extension(file);
  model.content_type = std::string(lookup_asset_content_type(model.optimization.actual_format));
  model.bytes = static_cast<std::uint64_t>(info.st_size);

  auto digest = hash_file_sha256(file);
  if (!digest) return Unexpected(digest.error());
  model.sha256 = std::move(*digest);

  ModelOptimizationReport& report = model.optimization;
  read_sidecar(file, files_root, report);
  const bool metadata_usable =
      !report.status.starts_with("metadata-missing") && !report.status.starts_with("metadata-unreadable");
  report.content_library_ready = model.bytes <= kModelByteBudget;
  report.optimized_for_quest = report.content_library_ready && metadata_usable;
  if (!report.content_library_ready) {
    report.status = "blocked";
    report.blocking_warnings = {std::string(kOverBudgetWarning)};
  }
  return model;
}

void write_player_asset_model(json::Writer& out, const PlayerAssetModel& model) {
  const std::string url_path = encode_asset_url_path(model.url_path);
  out.begin_object();
  out.key("id");
  out.string(model.id);
  out.key("displayName");
  out.string(model.display_name);
  out.key("assetFolder");
  out.string(model.asset_folder);
  out.key("sourceKind");
  out.string(model.source_kind);
  out.key("sourcePath");
  out.string(model.source_path);
  out.key("filesRoot");
  out.string(model.files_root);
  out.key("urlPath");
  out.string(url_path);
  out.key("runtimeUrlTemplate");
  out.string("{PlayerAssetBaseUrl}" + url_path);
  out.key("contentType");
  out.string(model.content_type);
  out.key("bytes");
  out.unsigned_integer(model.bytes);
  out.key("sha256");
  out.string(model.sha256);
  out.key("dependencies");
  out.begin_array();
  for (const auto& dependency : model.dependencies) {
    out.begin_object();
    out.key("uri");
    out.string(dependency.uri);
    out.key("path");
    out.string(dependency.path);
    out.key("urlPath");
    out.string(dependency.url_path);
    out.key("runtimeUrlTemplate");
    out.string(dependency.runtime_url_template);
    out.key("bytes");
    if (dependency.bytes)
      out.unsigned_integer(*dependency.bytes);
    else
      out.null();
    out.key("sha256");
    write_optional_string(out, dependency.sha256);
    out.key("missing");
    out.boolean(dependency.missing);
    out.key("error");
    write_optional_string(out, dependency.error);
    out.end_object();
  }
  out.end_array();

  const ModelOptimizationReport& report = model.optimization;
  out.key("optimization");
  out.begin_object();
  out.key("status");
  out.string(report.status);
  out.key("preferredFormat");
  out.string("glb");
  out.key("actualFormat");
  out.string(report.actual_format);
  out.key("optimizedForQuest");
  out.boolean(report.optimized_for_quest);
  out.key("contentLibraryReady");
  out.boolean(report.content_library_ready);
  out.key("metadataPath");
  write_optional_string(out, report.metadata_path);
  out.key("warnings");
  write_strings(out, report.warnings);
  out.key("blockingWarnings");
  write_strings(out, report.blocking_warnings);
  out.key("warnBlockPolicy");
  out.begin_object();
  out.key("blockOnMissingDependencies");
  out.boolean(true);
  out.key("blockOnWrongExtension");
  out.boolean(true);
  out.key("blockOnBytesAbove");
  out.unsigned_integer(kModelByteBudget);
  out.end_object();
  out.key("details");
  if (report.details)
    out.value(*report.details);
  else
    out.null();
  out.end_object();

  out.key("url");
  write_optional_string(out, model.url);
  out.end_object();
}

}  // namespace qm::asset_server
