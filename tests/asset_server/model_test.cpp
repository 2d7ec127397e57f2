#include "asset_server/model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/writer.hpp"
#include "support/temp_folder.hpp"
#include "text/sha256.hpp"

namespace qm::asset_server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSidecar =
    "No adjacent metadata or Files\\\\Documents\\\\*.hxmeta.doc raw-JSON sidecar was found. Validate "
    "Quest-safe "
    "mesh/texture budgets, scale/origin, and material preservation before client demo publish.";

std::string model_json(const PlayerAssetModel& model) {
  std::string text;
  json::Writer out(text);
  write_player_asset_model(out, model);
  return text;
}

// A content files root with an Object3D folder.
struct ContentRoot {
  test::TempFolder folder;
  fs::path root() const { return fs::canonical(folder.path()); }
  fs::path object3d() const { return root() / "Object3D"; }

  PlayerAssetModel describe(const std::string& relative, const std::string& content = "glTF") const {
    const fs::path file = folder.write_file("Object3D/" + relative, content);
    auto model = describe_player_asset_model(object3d() / relative, kObject3dSourceKind, root(), object3d());
    EXPECT_TRUE(model.has_value()) << (model ? "" : model.error());
    return model ? *model : PlayerAssetModel{};
  }
};

TEST(DescribePlayerAssetModel, WritesTheModelWithoutSidecarExactly) {
  ContentRoot content;
  const PlayerAssetModel model = content.describe("Duck/Duck.glb", "glTF-duck");
  const std::string root = content.root().string();
  const std::string expected =
      R"({"id":"Duck-Duck.glb","displayName":"Duck","assetFolder":"Duck","sourceKind":"Direridav Files/Object3D",)"
      R"("sourcePath":")" +
      root + R"(/Object3D/Duck/Duck.glb","filesRoot":")" + root +
      R"(","urlPath":"/assets/Duck/Duck.glb","runtimeUrlTemplate":"{PlayerAssetBaseUrl}/assets/Duck/Duck.glb",)"
      R"("contentType":"model/gltf-binary","bytes":9,"sha256":")" +
      text::sha256_hex("glTF-duck") +
      R"(","dependencies":[],"optimization":{"status":"metadata-missing-review-required","preferredFormat":"glb",)"
      R"("actualFormat":"glb","optimizedForQuest":false,"contentLibraryReady":true,"metadataPath":null,)"
      R"("warnings":[")" +
      std::string(kNoSidecar) +
      R"("],"blockingWarnings":[],"warnBlockPolicy":)"
      R"({"blockOnMissingDependencies":true,"blockOnWrongExtension":true,"blockOnBytesAbove":26214400},)"
      R"("details":null},"url":null})";
  EXPECT_EQ(model_json(model), expected);
}

TEST(DescribePlayerAssetModel, DerivesIdAndFolderFromTheRelativePath) {
  ContentRoot content;
  const struct {
    std::string relative, id, folder, display, url_path;
  } cases[] = {
      {"My Model (new).glb", "My-Model--new-.glb", "My Model (new).glb", "My Model (new)",
       "/assets/My Model (new).glb"},
      {"-x-.glb", "x-.glb", "-x-.glb", "-x-", "/assets/-x-.glb"},
      {"a/b/c/Deep.GLB", "a-b-c-Deep.GLB", "a", "Deep", "/assets/a/b/c/Deep.GLB"},
      {"caf\xC3\xA9.glb", "caf-.glb", "caf\xC3\xA9.glb", "caf\xC3\xA9", "/assets/caf\xC3\xA9.glb"},
      {"---.glb", ".glb", "---.glb", "---", "/assets/---.glb"},
  };
  for (const auto& c : cases) {
    const PlayerAssetModel model = content.describe(c.relative);
    EXPECT_EQ(model.id, c.id) << c.relative;
    EXPECT_EQ(model.asset_folder, c.folder) << c.relative;
    EXPECT_EQ(model.display_name, c.display) << c.relative;
    EXPECT_EQ(model.url_path, c.url_path) << c.relative;
  }
}

TEST(DescribePlayerAssetModel, WritesUrlsOfAwkwardNamesPercentEncoded) {
  ContentRoot content;
  const PlayerAssetModel model = content.describe("My #1?.glb");
  const std::string text = model_json(model);
  EXPECT_NE(text.find(R"("urlPath":"/assets/My%20%231%3F.glb")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("runtimeUrlTemplate":"{PlayerAssetBaseUrl}/assets/My%20%231%3F.glb")"),
            std::string::npos);
}

struct SidecarCase {
  std::string name;
  std::string sidecar_file;  // relative to the content root
  std::string sidecar_text;
  std::string status;
  std::vector<std::string> warnings;
  bool optimized_for_quest;
  std::string details;  // compact JSON as written, "null" when none
};

class ModelSidecar : public testing::TestWithParam<SidecarCase> {};

TEST_P(ModelSidecar, SetsStatusWarningsAndDetails) {
  const auto& c = GetParam();
  ContentRoot content;
  content.folder.write_file(c.sidecar_file, c.sidecar_text);
  const PlayerAssetModel model = content.describe("Duck/Duck.glb");
  const ModelOptimizationReport& report = model.optimization;
  EXPECT_EQ(report.status, c.status);
  EXPECT_EQ(report.warnings, c.warnings);
  EXPECT_EQ(report.optimized_for_quest, c.optimized_for_quest);
  EXPECT_TRUE(report.content_library_ready);
  EXPECT_EQ(report.metadata_path, (content.root() / c.sidecar_file).string());
  EXPECT_EQ(report.details ? json::write_compact(*report.details) : "null", c.details);
}

const std::string kUnreadable = "Optimization metadata wrapper exists but could not be parsed as raw JSON.";

INSTANTIATE_TEST_SUITE_P(
    Table, ModelSidecar,
    testing::Values(
        SidecarCase{"NestedStatusAndBothWarningLists",
                    "Object3D/Duck/Duck.optimization.json",
                    R"({"warnings":["w1",3],"optimization":{"status":"optimized","warnings":["w2"]}})",
                    "optimized",
                    {"w1", "w2"},
                    true,
                    R"({"optimization":{"status":"optimized","warnings":["w2"]},"warnings":["w1",3]})"},
        SidecarCase{"TopLevelStatus",
                    "Object3D/Duck/Duck.hxmeta.doc",
                    R"({"status":"draft","scale":2.50,"status":"failed"})",
                    "failed",
                    {},
                    true,
                    R"({"scale":2.5,"status":"failed"})"},
        SidecarCase{"EmptyStatusString",
                    "Object3D/Duck/optimization.json",
                    R"({"status":""})",
                    "",
                    {},
                    true,
                    R"({"status":""})"},
        SidecarCase{"NumberStatus",
                    "Object3D/Duck/Duck.optimization.doc",
                    R"({"status":5})",
                    "metadata-present",
                    {},
                    true,
                    R"({"status":5})"},
        SidecarCase{"NestedNonStringHidesTopLevel",
                    "Object3D/Duck/optimization.doc",
                    R"({"status":"top","optimization":{"status":null}})",
                    "metadata-present",
                    {},
                    true,
                    R"({"optimization":{"status":null},"status":"top"})"},
        SidecarCase{"NotAnObject",
                    "Object3D/Duck/Duck.optimization.hxcfg.doc",
                    R"([1,2])",
                    "metadata-present",
                    {},
                    true,
                    "[1,2]"},
        SidecarCase{"DocumentsFolder",
                    "Documents/Duck.hxmeta.doc",
                    R"({"status":"ok"})",
                    "ok",
                    {},
                    true,
                    R"({"status":"ok"})"},
        SidecarCase{"DocumentsOptimizationName",
                    "Documents/Duck.optimization.hxmeta.doc",
                    "{}",
                    "metadata-present",
                    {},
                    true,
                    "{}"},
        SidecarCase{"ByteOrderMarkDoesNotParse",
                    "Object3D/Duck/Duck.optimization.json",
                    "\xEF\xBB\xBF{}",
                    "metadata-unreadable",
                    {kUnreadable},
                    false,
                    "null"},
        SidecarCase{"NotJson",
                    "Documents/Duck.optimization.doc",
                    "PK\x03\x04 word",
                    "metadata-unreadable",
                    {kUnreadable},
                    false,
                    "null"},
        SidecarCase{"InvalidUtf8",
                    "Object3D/Duck/Duck.optimization.json",
                    "\"\xFF\"",
                    "metadata-unreadable",
                    {kUnreadable},
                    false,
                    "null"}),
    [](const testing::TestParamInfo<SidecarCase>& info) { return info.param.name; });

TEST(DescribePlayerAssetModel, PrefersTheSidecarNextToTheModel) {
  ContentRoot content;
  content.folder.write_file("Object3D/Duck/Duck.optimization.json", R"({"status":"near"})");
  content.folder.write_file("Documents/Duck.hxmeta.doc", R"({"status":"far"})");
  const PlayerAssetModel model = content.describe("Duck/Duck.glb");
  EXPECT_EQ(model.optimization.status, "near");
}

TEST(DescribePlayerAssetModel, SkipsFolderCandidatesAndSidecarsLinkedFromOutsideTheRoot) {
  ContentRoot content;
  test::TempFolder outside;
  const fs::path secret = outside.write_file("secret.json", R"({"status":"leaked"})");
  fs::create_directories(content.root() / "Object3D/Duck/Duck.optimization.json");
  fs::create_directories(content.root() / "Object3D/Duck");
  fs::create_symlink(secret, content.root() / "Object3D/Duck/Duck.hxmeta.doc");
  const PlayerAssetModel model = content.describe("Duck/Duck.glb");
  EXPECT_EQ(model.optimization.status, "metadata-missing-review-required");
  EXPECT_FALSE(model.optimization.details.has_value());
}

TEST(DescribePlayerAssetModel, BlocksModelsAboveTheBudgetButKeepsSidecarFindings) {
  ContentRoot content;
  content.folder.write_file("Object3D/Big/Big.optimization.json",
                            R"({"status":"optimized","warnings":["w"]})");
  const fs::path file = content.object3d() / "Big/Big.glb";
  fs::create_directories(file.parent_path());
  for (const std::uint64_t size : {kModelByteBudget, kModelByteBudget + 1}) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc); }
    fs::resize_file(file, size);
    auto model = describe_player_asset_model(file, kObject3dSourceKind, content.root(), content.object3d());
    ASSERT_TRUE(model.has_value());
    const bool over = size > kModelByteBudget;
    EXPECT_EQ(model->bytes, size);
    EXPECT_EQ(model->optimization.status, over ? "blocked" : "optimized");
    EXPECT_EQ(model->optimization.content_library_ready, !over);
    EXPECT_EQ(model->optimization.optimized_for_quest, !over);
    EXPECT_EQ(model->optimization.blocking_warnings,
              over ? std::vector<std::string>{"Model exceeds 25 MB demo safety budget."}
                   : std::vector<std::string>{});
    EXPECT_EQ(model->optimization.warnings, std::vector<std::string>{"w"});
    EXPECT_TRUE(model->optimization.details.has_value());
  }
}

TEST(DescribePlayerAssetModel, FailsWithTheOperatingSystemTextForAMissingFile) {
  ContentRoot content;
  fs::create_directories(content.object3d());
  auto model = describe_player_asset_model(content.object3d() / "gone.glb", kObject3dSourceKind,
                                           content.root(), content.object3d());
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error(), "No such file or directory (os error 2)");
}

TEST(CollectJsonStringArray, KeepsOnlyStringItems) {
  const json::Value array = json::Array{"a", 1, nullptr, "b", json::Array{"c"}};
  EXPECT_EQ(collect_json_string_array(&array), (std::vector<std::string>{"a", "b"}));
  const json::Value text = "a";
  EXPECT_TRUE(collect_json_string_array(&text).empty());
  EXPECT_TRUE(collect_json_string_array(nullptr).empty());
}

}  // namespace
}  // namespace qm::asset_server
