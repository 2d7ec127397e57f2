#include "asset_server/manifest.hpp"

#include "asset_server/asset_path.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace qm::asset_server {

namespace {

constexpr std::string_view kDocumentWrapperConvention =
    "Files/Documents/halvexmr-asset-manifest.hxcfg.doc, halvexmr-scene.hxscene.doc, and *.hxmeta.doc must "
    "contain raw JSON bytes; binary Word/DOCX transforms are blocking.";
constexpr std::string_view kSourceNote =
    "Final demo should use the actual Direridav-delivered experience Files/Object3D layout, not the "
    "Plinthwork "
    "export folder.";

bool printable_ascii_or_tab(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

void write_models(json::Writer& out, const std::vector<PlayerAssetModel>& models) {
  out.begin_array();
  for (const auto& model : models) write_player_asset_model(out, model);
  out.end_array();
}

}  // namespace

std::string player_asset_base_url(const std::string* host_header) {
  std::string_view host;
  if (host_header != nullptr && printable_ascii_or_tab(*host_header))
    host = text::trim_white_space(*host_header);
  if (host.empty()) return std::string(kBaseUrlPlaceholder);
  return "http://" + std::string(host);
}

std::string write_player_asset_manifest(const PlayerAssetCatalog& catalog, const std::string* host_header,
                                        text::UtcTime generated_at) {
  const std::string base_url = player_asset_base_url(host_header);
  std::vector<PlayerAssetModel> models = catalog.models;
  bool from_object3d = false;
  for (auto& model : models) {
    model.url = base_url + encode_asset_url_path(model.url_path);
    from_object3d = from_object3d || model.source_kind == kObject3dSourceKind;
  }

  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("kind");
  out.string("HalvexMRPlayerAssetManifest");
  out.key("version");
  out.unsigned_integer(3);
  out.key("generatedAtUtc");
  out.string(text::format_rfc3339(generated_at, text::UtcSuffix::ZeroOffset));
  out.key("playerAssetBaseUrl");
  out.string(base_url);
  out.key("playerAssetBaseUrlTemplate");
  out.string(kBaseUrlPlaceholder);

  out.key("source");
  out.begin_object();
  out.key("mode");
  out.string(from_object3d ? "direridav-files-object3d" : "fallback-root");
  out.key("filesRoots");
  out.begin_array();
  for (std::size_t i = 1; i < catalog.allowed_roots.size(); ++i) {
    out.string(convert_path_to_string(catalog.allowed_roots[i]));
  }
  out.end_array();
  out.key("servedRoot");
  out.string(convert_path_to_string(catalog.player_asset_root));
  out.key("documentWrapperConvention");
  out.string(kDocumentWrapperConvention);
  out.key("note");
  out.string(kSourceNote);
  out.end_object();

  out.key("documentWrappers");
  out.begin_array();
  for (const auto& report : catalog.document_wrappers) write_document_wrapper_report(out, report);
  out.end_array();

  out.key("precache");
  out.begin_object();
  out.key("requiredAtHeadsetLaunch");
  out.boolean(true);
  out.key("manifestUrl");
  out.string(base_url + "/manifest.json");
  out.key("manifestUrlTemplate");
  out.string("{PlayerAssetBaseUrl}/manifest.json");
  out.key("models");
  write_models(out, models);
  out.end_object();

  out.key("models");
  write_models(out, models);
  out.end_object();
  return text;
}

}  // namespace qm::asset_server
