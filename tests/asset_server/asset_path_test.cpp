#include "asset_server/asset_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "asset_server/content_type.hpp"
#include "asset_server/request_path.hpp"

namespace qm::asset_server {
namespace {

TEST(MakeAssetUrlPath, TurnsBackslashesAndLeadingSlashesIntoOneSlash) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\\legacy\\duck.glb", "/legacy/duck.glb"},         {"", "/"}, {"///a//b", "/a//b"}, {"a", "/a"},
      {"/assets/Duck/Duck.glb", "/assets/Duck/Duck.glb"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_asset_url_path(c.in), c.out) << c.in;
}

TEST(LowercasePathExtension, FollowsTheFileNameRules) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/a/Model.GLB", "glb"}, {"/a/model.glb.bak", "bak"},
      {"/a/.glb", ""},         {"/a/noext", ""},
      {"/a/..", ""},           {"/a/", ""},
      {"/a/b.\xFF", ""},       {"x.DOC", "doc"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_path_extension(c.in), c.out) << c.in;
}

TEST(ConvertPathToString, ReplacesInvalidUtf8) {
  EXPECT_EQ(convert_path_to_string("/a/\xFF"
                                   "b\xC3"),
            "/a/\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(convert_path_to_string("/caf\xC3\xA9"), "/caf\xC3\xA9");
}

TEST(EncodeAssetUrlPath, NamesWithUrlCharactersComeBackToTheSameFileName) {
  const std::string names[] = {"/assets/My Model (new).glb", "/assets/a#b.glb",  "/assets/q?x.glb",
                               "/assets/100%.glb",           "/assets/a%41.glb", "/assets/caf\xC3\xA9.glb",
                               "/assets/plus+sign.glb"};
  for (const auto& name : names) {
    const std::string encoded = encode_asset_url_path(name);
    EXPECT_EQ(encoded.find_first_of(" #?"), std::string::npos) << encoded;
    EXPECT_EQ(normalize_asset_request_path(encoded), name) << encoded;
  }
  EXPECT_EQ(encode_asset_url_path("/assets/Duck/Duck.glb"), "/assets/Duck/Duck.glb");
  EXPECT_EQ(encode_asset_url_path("/a b#%"), "/a%20b%23%25");
}

TEST(PathIsInside, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_inside("/srv/a/x.glb", "/srv/a"));
  EXPECT_TRUE(path_is_inside("/srv/a/x.glb", "/srv/a/"));
  EXPECT_TRUE(path_is_inside("/srv/a", "/srv/a"));
  EXPECT_FALSE(path_is_inside("/srv/ab/x.glb", "/srv/a"));
  EXPECT_FALSE(path_is_inside("/srv", "/srv/a"));
  EXPECT_FALSE(path_is_inside("/etc/passwd", "/srv/a"));
}

TEST(LookupAssetContentType, MapsEveryKnownExtension) {
  const struct {
    std::string extension, type;
  } cases[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"doc", "application/json; charset=utf-8"},
      {"gltf", "model/gltf+json"},
      {"glb", "model/gltf-binary"},
      {"hxscene", "application/zip"},
      {"zip", "application/zip"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml; charset=utf-8"},
      {"bin", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"GLB", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_asset_content_type(c.extension), c.type) << c.extension;
}

}  // namespace
}  // namespace qm::asset_server
