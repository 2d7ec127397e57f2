#include "persistence/scene.hpp"

#include <gtest/gtest.h>

#include "persistence/document.hpp"
#include "persistence/temp_folder.hpp"

namespace qm::persistence {
namespace {

TEST_F(TempFolderTest, SceneSavesNextRevisionAndLoadsBackWithIt) {
  const auto path = dir() / "scene.doc";
  const json::Value scene = json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", json::Array{}}};
  const auto first = save_scene_document_blocking(path, scene, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  const auto second = save_scene_document_blocking(path, scene, *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);

  const auto loaded = load_scene_document_blocking(path);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->scene, scene);
  EXPECT_EQ((*loaded)->revision, 2u);
}

TEST_F(TempFolderTest, SceneOfAnotherKindNamesBothKinds) {
  const auto path = dir() / "scene.doc";
  ASSERT_TRUE(save_document_blocking(path, "quillmere.registry.v1", 0, json::Value(json::Object{})));
  const auto loaded = load_scene_document_blocking(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "document kind mismatch: expected quillmere.scene.v1, found quillmere.registry.v1");
}

TEST_F(TempFolderTest, MissingSceneIsNone) {
  const auto loaded = load_scene_document_blocking(dir() / "scene.doc");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

}  // namespace
}  // namespace qm::persistence
