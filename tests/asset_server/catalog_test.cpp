#include "asset_server/catalog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "asset_server/directory_walk.hpp"
#include "support/temp_folder.hpp"

namespace qm::asset_server {
namespace {

namespace fs = std::filesystem;

// A player asset root and two content files roots in one temporary folder.
struct Roots {
  test::TempFolder folder;
  fs::path base = fs::canonical(folder.path());
  fs::path player = base / "player";
  fs::path content_a = base / "content-a";
  fs::path content_b = base / "content-b";

  Roots() {
    fs::create_directories(player);
    fs::create_directories(content_a);
    fs::create_directories(content_b);
  }
  void write(const fs::path& file, std::string_view content = "glb") const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  AssetServerConfig config(std::vector<fs::path> content = {}) const {
    AssetServerConfig c;
    c.player_asset_root = player;
    c.content_files_root = std::move(content);
    return c;
  }
  PlayerAssetCatalog scan(const AssetServerConfig& c) const {
    auto catalog = prepare_player_asset_catalog(c);
    EXPECT_TRUE(catalog.has_value()) << (catalog ? "" : catalog.error().display());
    return catalog ? std::move(*catalog) : PlayerAssetCatalog{};
  }
};

std::vector<std::string> url_paths(const PlayerAssetCatalog& catalog) {
  std::vector<std::string> paths;
  for (const auto& model : catalog.models) paths.push_back(model.url_path);
  return paths;
}

TEST(PrepareCatalog, EmptyRootsGiveAnEmptyCatalog) {
  Roots roots;
  const PlayerAssetCatalog catalog = roots.scan(roots.config());
  EXPECT_EQ(catalog.player_asset_root, roots.player);
  EXPECT_EQ(catalog.allowed_roots, std::vector<fs::path>{roots.player});
  EXPECT_TRUE(catalog.models.empty());
  EXPECT_TRUE(catalog.document_wrappers.empty());
  EXPECT_TRUE(catalog.url_map.empty());
}

TEST(PrepareCatalog, FallsBackToTheAssetsFolderOnlyWhenObject3dHoldsNoModel) {
  Roots roots;
  roots.write(roots.player / "assets/Duck.glb");
  roots.write(roots.content_a / "Object3D/readme.txt");
  const PlayerAssetCatalog fallback = roots.scan(roots.config({roots.content_a}));
  ASSERT_EQ(fallback.models.size(), 1u);
  EXPECT_EQ(fallback.models[0].source_kind, "fallback player-lan-assets");
  EXPECT_EQ(fallback.models[0].files_root, roots.player.string());
  EXPECT_EQ(fallback.url_map.at("/assets/Duck.glb"), roots.player / "assets/Duck.glb");
  EXPECT_EQ(fallback.url_map.at("/models/Duck.glb"), roots.player / "assets/Duck.glb");

  roots.write(roots.content_b / "Object3D/Cat/Cat.glb");
  const PlayerAssetCatalog object3d = roots.scan(roots.config({roots.content_a, roots.content_b}));
  EXPECT_EQ(url_paths(object3d), std::vector<std::string>{"/assets/Cat/Cat.glb"});
  EXPECT_EQ(object3d.models[0].source_kind, "Direridav Files/Object3D");
  EXPECT_EQ(object3d.allowed_roots, (std::vector<fs::path>{roots.player, roots.content_a, roots.content_b}));
  EXPECT_FALSE(object3d.url_map.contains("/assets/Duck.glb"));
}

TEST(PrepareCatalog, MatchesTheExtensionWithoutCaseAndSortsNestedModels) {
  Roots roots;
  for (const char* name : {"b/A.GLB", "a/z/deep.glb", "a/m.Glb", ".glb", "a.glb.tmp", "c.gltf", "d.glbx"}) {
    roots.write(roots.content_a / "Object3D" / name);
  }
  const PlayerAssetCatalog catalog = roots.scan(roots.config({roots.content_a}));
  EXPECT_EQ(url_paths(catalog),
            (std::vector<std::string>{"/assets/a/m.Glb", "/assets/a/z/deep.glb", "/assets/b/A.GLB"}));
}

TEST(PrepareCatalog, TheLaterOfTwoRootsWinsASharedUrlPath) {
  Roots roots;
  roots.write(roots.content_a / "Object3D/Duck/Duck.glb", "first");
  roots.write(roots.content_b / "Object3D/Duck/Duck.glb", "second");
  const PlayerAssetCatalog catalog = roots.scan(roots.config({roots.content_a, roots.content_b}));
  ASSERT_EQ(catalog.models.size(), 2u);
  EXPECT_EQ(catalog.url_map.at("/assets/Duck/Duck.glb"), roots.content_b / "Object3D/Duck/Duck.glb");
  EXPECT_EQ(catalog.url_map.at("/models/Duck/Duck.glb"), roots.content_b / "Object3D/Duck/Duck.glb");
}

TEST(PrepareCatalog, CompatibilityAliasNeedsBothOptionsAndMatchesTheNameWithoutCase) {
  Roots roots;
  roots.write(roots.content_a / "Object3D/Duck/Duck.glb");
  AssetServerConfig both = roots.config({roots.content_a});
  both.compatibility_model_name = "duck.GLB";
  both.compatibility_asset_url_path = "\\legacy\\duck.glb";
  EXPECT_EQ(roots.scan(both).url_map.at("/legacy/duck.glb"), roots.content_a / "Object3D/Duck/Duck.glb");

  AssetServerConfig name_only = roots.config({roots.content_a});
  name_only.compatibility_model_name = "Duck.glb";
  EXPECT_EQ(roots.scan(name_only).url_map.size(), 2u);

  AssetServerConfig path_only = roots.config({roots.content_a});
  path_only.compatibility_asset_url_path = "/legacy/duck.glb";
  EXPECT_EQ(roots.scan(path_only).url_map.size(), 2u);

  AssetServerConfig no_match = both;
  no_match.compatibility_model_name = "Duck";
  EXPECT_EQ(roots.scan(no_match).url_map.size(), 2u);
}

TEST(PrepareCatalog, ReportsDocumentWrappersByExactName) {
  Roots roots;
  const fs::path documents = roots.content_a / "Documents";
  roots.write(documents / "halvexmr-scene.hxscene.doc", std::string("\xEF\xBB\xBF{\"a\":1}\0", 12));
  roots.write(documents / "sub/model.hxmeta.doc", "PK\x03\x04 word document");
  roots.write(documents / "HALVEXMR-SCENE.HXSCENE.DOC", "{}");
  roots.write(documents / "notes.doc", "{}");
  roots.write(documents / "halvexmr-asset-manifest.hxcfg.doc", "[]");
  // A wrapper linked from outside the root would publish that file's content: left out.
  roots.write(roots.base / "outside/secret.json", R"({"secret":1})");
  fs::create_symlink(roots.base / "outside/secret.json", documents / "leak.hxmeta.doc");
  const PlayerAssetCatalog catalog = roots.scan(roots.config({roots.content_a}));
  ASSERT_EQ(catalog.document_wrappers.size(), 3u);
  EXPECT_EQ(catalog.document_wrappers[0].name, "halvexmr-asset-manifest.hxcfg.doc");
  const DocumentWrapperReport& scene = catalog.document_wrappers[1];
  EXPECT_EQ(scene.name, "halvexmr-scene.hxscene.doc");
  EXPECT_EQ(scene.bytes, 12u);
  EXPECT_TRUE(scene.parsed);
  EXPECT_EQ(scene.content, json::Value(json::Object{{"a", 1}}));
  const DocumentWrapperReport& word = catalog.document_wrappers[2];
  EXPECT_EQ(word.source_path, (documents / "sub/model.hxmeta.doc").string());
  EXPECT_FALSE(word.parsed);
  EXPECT_FALSE(word.content.has_value());
}

TEST(ValidateAssetRoot, ReportsEachUnusableRootWithItsText) {
  Roots roots;
  roots.write(roots.base / "file.txt");
  EXPECT_EQ(validate_asset_root(roots.base / "missing", "player asset root").error().display(),
            "player asset root not found: " + (roots.base / "missing").string() +
                " (No such file or directory (os error 2))");
  EXPECT_EQ(validate_asset_root(roots.base / "file.txt", "Direridav content files root").error().display(),
            "Direridav content files root must be a directory: " + (roots.base / "file.txt").string());
  fs::create_directory_symlink(roots.content_a, roots.base / "link");
  EXPECT_EQ(validate_asset_root(roots.base / "link/../content-b", "x").value(), roots.content_b);

  AssetServerConfig bad_content = roots.config({roots.content_a, roots.base / "file.txt"});
  auto failed = prepare_player_asset_catalog(bad_content);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AssetServerError::Kind::RootNotDirectory);
  EXPECT_EQ(failed.error().display(),
            "Direridav content files root must be a directory: " + (roots.base / "file.txt").string());
}

TEST(PrepareCatalog, FailsWhenAModelCannotBeRead) {
  Roots roots;
  fs::create_directories(roots.content_a / "Object3D");
  fs::create_symlink(roots.base / "nowhere.glb", roots.content_a / "Object3D/dangling.glb");
  auto failed = prepare_player_asset_catalog(roots.config({roots.content_a}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AssetServerError::Kind::FileUnreadable);
  EXPECT_EQ(failed.error().display(), "No such file or directory (os error 2)");
}

TEST(PrepareCatalog, SurvivesLinkCyclesAndLeavesOutLinksOutOfTheRoot) {
  Roots roots;
  const fs::path object3d = roots.content_a / "Object3D";
  roots.write(object3d / "Duck/Duck.glb");
  fs::create_directory_symlink(object3d, object3d / "Duck/loop");
  fs::create_directory_symlink(roots.content_a, object3d / "up");
  roots.write(roots.base / "outside/Secret.glb");
  fs::create_directory_symlink(roots.base / "outside", object3d / "escape");
  fs::create_symlink(roots.base / "outside/Secret.glb", object3d / "Linked.glb");
  // Links to other folders of the same root are followed; up/Object3D closes a cycle and is not.
  roots.write(roots.content_a / "library/Cat.glb");
  fs::create_directory_symlink(roots.content_a / "library", object3d / "lib");

  const PlayerAssetCatalog catalog = roots.scan(roots.config({roots.content_a}));
  EXPECT_EQ(url_paths(catalog), (std::vector<std::string>{"/assets/Duck/Duck.glb", "/assets/lib/Cat.glb",
                                                          "/assets/up/library/Cat.glb"}));
}

TEST(PrepareCatalog, AnObject3dFolderLinkedOutOfTheRootGivesNoModel) {
  Roots roots;
  roots.write(roots.base / "outside/Secret.glb");
  fs::create_directory_symlink(roots.base / "outside", roots.content_a / "Object3D");
  const PlayerAssetCatalog catalog = roots.scan(roots.config({roots.content_a}));
  EXPECT_TRUE(catalog.models.empty());
}

// Reading a FIFO waits for a writer forever; start-up must not. The test holds the write side
// open so a scan that does read it would block, and closes it after a deadline so even then the
// test ends.
TEST(PrepareCatalog, LeavesOutFifosInsteadOfHangingOnThem) {
  Roots roots;
  roots.write(roots.content_a / "Object3D/Duck/Duck.glb");
  fs::create_directories(roots.content_a / "Documents");
  const fs::path model_pipe = roots.content_a / "Object3D/Pipe.glb";
  const fs::path wrapper_pipe = roots.content_a / "Documents/pipe.hxmeta.doc";
  ASSERT_EQ(::mkfifo(model_pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(wrapper_pipe.c_str(), 0600), 0);
  const int model_writer = ::open(model_pipe.c_str(), O_RDWR | O_CLOEXEC);
  const int wrapper_writer = ::open(wrapper_pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(model_writer, 0);
  ASSERT_GE(wrapper_writer, 0);

  auto scan = std::async(std::launch::async,
                         [&] { return prepare_player_asset_catalog(roots.config({roots.content_a})); });
  const bool finished = scan.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::close(model_writer);
  ::close(wrapper_writer);
  EXPECT_TRUE(finished) << "the scan waited on a FIFO";
  auto catalog = scan.get();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
  EXPECT_EQ(url_paths(*catalog), std::vector<std::string>{"/assets/Duck/Duck.glb"});
  EXPECT_TRUE(catalog->document_wrappers.empty());
}

TEST(FileNameHasExtension, FollowsTheNameRules) {
  EXPECT_TRUE(file_name_has_extension("Model.GLB", "glb"));
  EXPECT_TRUE(file_name_has_extension("model.Glb", "glb"));
  EXPECT_FALSE(file_name_has_extension(".glb", "glb"));
  EXPECT_FALSE(file_name_has_extension("model.glb.bak", "glb"));
  EXPECT_FALSE(file_name_has_extension("..", "glb"));
  EXPECT_FALSE(file_name_has_extension("glb", "glb"));
  EXPECT_TRUE(file_name_has_extension("a..glb", "glb"));
}

}  // namespace
}  // namespace qm::asset_server
