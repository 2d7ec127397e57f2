#include "asset_server/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::asset_server {
namespace {

// A hand-made catalogue, so the manifest's own members are seen exactly.
PlayerAssetCatalog small_catalog(std::string_view source_kind,
                                 std::string url_path = "/assets/Duck/Duck.glb") {
  PlayerAssetCatalog catalog;
  catalog.player_asset_root = "/srv/player";
  catalog.allowed_roots = {"/srv/player", "/srv/content"};
  PlayerAssetModel model;
  model.id = "m";
  model.display_name = "Duck";
  model.asset_folder = "Duck";
  model.source_kind = std::string(source_kind);
  model.source_path = "/srv/content/Object3D/Duck/Duck.glb";
  model.files_root = "/srv/content";
  model.url_path = std::move(url_path);
  model.content_type = "model/gltf-binary";
  model.bytes = 4;
  model.sha256 = "h";
  model.optimization.status = "ok";
  model.optimization.actual_format = "glb";
  catalog.models.push_back(model);
  DocumentWrapperReport wrapper;
  wrapper.name = "w.hxmeta.doc";
  wrapper.source_path = "/srv/content/Documents/w.hxmeta.doc";
  wrapper.bytes = 2;
  wrapper.sha256 = "s";
  catalog.document_wrappers.push_back(wrapper);
  return catalog;
}

text::UtcTime at(std::int64_t seconds, std::uint32_t nanoseconds) {
  return text::UtcTime{std::chrono::sys_seconds(std::chrono::seconds(seconds)), nanoseconds};
}

std::string model_text(std::string_view url_path, std::string_view url) {
  return R"({"id":"m","displayName":"Duck","assetFolder":"Duck","sourceKind":"Direridav Files/Object3D",)"
         R"("sourcePath":"/srv/content/Object3D/Duck/Duck.glb","filesRoot":"/srv/content","urlPath":")" +
         std::string(url_path) + R"(","runtimeUrlTemplate":"{PlayerAssetBaseUrl})" + std::string(url_path) +
         R"(","contentType":"model/gltf-binary","bytes":4,"sha256":"h","dependencies":[],"optimization":)"
         R"({"status":"ok","preferredFormat":"glb","actualFormat":"glb","optimizedForQuest":false,)"
         R"("contentLibraryReady":false,"metadataPath":null,"warnings":[],"blockingWarnings":[],)"
         R"("warnBlockPolicy":{"blockOnMissingDependencies":true,"blockOnWrongExtension":true,)"
         R"("blockOnBytesAbove":26214400},"details":null},"url":")" +
         std::string(url) + R"("})";
}

TEST(PlayerAssetManifest, WritesEveryMemberInOrderWithUrlsFromTheHostHeader) {
  const PlayerAssetCatalog catalog = small_catalog(kObject3dSourceKind);
  const std::string host = "192.168.1.20:8788";
  const std::string model =
      model_text("/assets/Duck/Duck.glb", "http://192.168.1.20:8788/assets/Duck/Duck.glb");
  const std::string expected =
      R"({"kind":"HalvexMRPlayerAssetManifest","version":3,"generatedAtUtc":"2025-03-01T10:15:30.250+00:00",)"
      R"("playerAssetBaseUrl":"http://192.168.1.20:8788","playerAssetBaseUrlTemplate":"http://<PLAYER_PC_LAN_IP>:8788",)"
      R"("source":{"mode":"direridav-files-object3d","filesRoots":["/srv/content"],"servedRoot":"/srv/player",)"
      R"("documentWrapperConvention":"Files/Documents/halvexmr-asset-manifest.hxcfg.doc, halvexmr-scene.hxscene.doc, )"
      R"(and *.hxmeta.doc must contain raw JSON bytes; binary Word/DOCX transforms are blocking.",)"
      R"("note":"Final demo should use the actual Direridav-delivered experience Files/Object3D layout, not the )"
      R"(Plinthwork export folder."},"documentWrappers":[{"name":"w.hxmeta.doc",)"
      R"("sourcePath":"/srv/content/Documents/w.hxmeta.doc","sourceKind":"Direridav Files/Documents raw-json-doc-wrapper",)"
      R"("bytes":2,"sha256":"s","status":"blocked","parsed":false,)"
      R"("blockingWarnings":["DOC wrapper content is not parseable raw JSON."],"content":null}],)"
      R"("precache":{"requiredAtHeadsetLaunch":true,"manifestUrl":"http://192.168.1.20:8788/manifest.json",)"
      R"("manifestUrlTemplate":"{PlayerAssetBaseUrl}/manifest.json","models":[)" +
      model + R"(]},"models":[)" + model + "]}";
  EXPECT_EQ(write_player_asset_manifest(catalog, &host, at(1740824130, 250'000'000)), expected);
}

TEST(PlayerAssetManifest, UsesThePlaceholderForAMissingBlankOrNonAsciiHost) {
  const std::string blank = "   ";
  const std::string control = "a\x01";
  const std::string non_ascii = "caf\xC3\xA9";
  for (const std::string* host : {static_cast<const std::string*>(nullptr), &blank, &control, &non_ascii}) {
    EXPECT_EQ(player_asset_base_url(host), "http://<PLAYER_PC_LAN_IP>:8788");
  }
  const std::string padded = "\t host:1 ";
  EXPECT_EQ(player_asset_base_url(&padded), "http://host:1");
  const std::string odd = "a b/c";  // nothing is validated or escaped
  EXPECT_EQ(player_asset_base_url(&odd), "http://a b/c");
}

TEST(PlayerAssetManifest, FallbackModeEmptyListsAndEncodedUrls) {
  PlayerAssetCatalog empty;
  empty.player_asset_root = "/srv/player";
  empty.allowed_roots = {"/srv/player"};
  auto parsed = json::parse(write_player_asset_manifest(empty, nullptr, at(0, 0)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json::write_compact(*parsed->find("source")->find("mode")), R"("fallback-root")");
  EXPECT_EQ(json::write_compact(*parsed->find("source")->find("filesRoots")), "[]");
  EXPECT_EQ(json::write_compact(*parsed->find("models")), "[]");
  EXPECT_EQ(json::write_compact(*parsed->find("precache")->find("models")), "[]");
  EXPECT_EQ(json::write_compact(*parsed->find("generatedAtUtc")), R"("1970-01-01T00:00:00+00:00")");
  EXPECT_EQ(json::write_compact(*parsed->find("playerAssetBaseUrl")), R"("http://<PLAYER_PC_LAN_IP>:8788")");

  const PlayerAssetCatalog fallback = small_catalog(kFallbackSourceKind, "/assets/My Duck #1.glb");
  const std::string host = "h:8788";
  auto manifest = json::parse(write_player_asset_manifest(fallback, &host, at(0, 0)));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(json::write_compact(*manifest->find("source")->find("mode")), R"("fallback-root")");
  // The configured content roots are listed even though no model came from them.
  EXPECT_EQ(json::write_compact(*manifest->find("source")->find("filesRoots")), R"(["/srv/content"])");
  const json::Value& model = manifest->find("models")->as_array().at(0);
  EXPECT_EQ(model.find("url")->as_string(), "http://h:8788/assets/My%20Duck%20%231.glb");
  EXPECT_EQ(model.find("urlPath")->as_string(), "/assets/My%20Duck%20%231.glb");
  EXPECT_EQ(manifest->find("precache")->find("models")->as_array().at(0), model);
}

}  // namespace
}  // namespace qm::asset_server
