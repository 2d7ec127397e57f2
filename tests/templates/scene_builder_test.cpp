// The scene a template gives a project: its own scene untouched, or one generated from its object
// layouts with every default written in the exact JSON forms the scene readers expect.

#include "templates/scene_builder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/scene.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::templates {
namespace {

TemplateDefinition with_layouts(std::string_view layouts_json) {
  TemplateDefinition definition;
  definition.id = "t";
  definition.name = "T";
  definition.object_layouts = *json::parse(layouts_json);
  return definition;
}

std::string built(const TemplateDefinition& definition) {
  return json::write_compact(build_template_scene(definition, "proj-1"));
}

constexpr std::string_view kDefaultTransform =
    R"("transform":{"coordinateSpace":"room-frame","scale":{"x":1.0,"y":1.0,"z":1.0}})";

TEST(TemplateSceneBuilder, TemplateWithoutSceneOrLayoutsGivesAnEmptyScene) {
  TemplateDefinition definition;
  EXPECT_EQ(built(definition),
            R"({"cameraPositions":null,"interactionBindings":null,"kind":"HalvexMRSpatialScene",)"
            R"("materialPresets":null,"objects":[],"projectUuid":"proj-1","version":1})");
}

TEST(TemplateSceneBuilder, LayoutsGetDefaultsForEveryMissingField) {
  TemplateDefinition definition = with_layouts(R"([{}, {"objectId":"lamp","name":"Lamp"}])");
  definition.camera_positions = json::Array{1};
  definition.material_presets = json::Object{{"m", true}};
  EXPECT_EQ(
      built(definition),
      R"({"cameraPositions":[1],"interactionBindings":null,"kind":"HalvexMRSpatialScene",)"
      R"("materialPresets":{"m":true},"objects":[)"
      R"({"assetUri":null,"displayName":"Template object 1","interactionBinding":null,"materialPreset":null,)"
      R"("objectId":"template.object.0","placementIntent":{"mode":"room-frame","x":0.0,"y":0.0,"z":0.0},)" +
          std::string(kDefaultTransform) +
          R"(},{"assetUri":null,"displayName":"Lamp","interactionBinding":null,"materialPreset":null,)"
          R"("objectId":"lamp","placementIntent":{"mode":"room-frame","x":1.0,"y":0.0,"z":0.0},)" +
          std::string(kDefaultTransform) + R"(}],"projectUuid":"proj-1","version":1})");
}

struct LayoutCase {
  const char* name;
  std::string layout;  // the second of two layouts (index 1)
  std::string key;
  std::string expected;  // compact JSON of the built object's member
};

class LayoutMember : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutMember, IsCopiedOrDefaulted) {
  const LayoutCase& c = GetParam();
  const json::Value scene = build_template_scene(with_layouts("[{}, " + c.layout + "]"), "p");
  const json::Value& object = scene.find("objects")->as_array().at(1);
  ASSERT_NE(object.find(c.key), nullptr);
  EXPECT_EQ(json::write_compact(*object.find(c.key)), c.expected);
  EXPECT_EQ(object.as_object().size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Members, LayoutMember,
    ::testing::Values(
        LayoutCase{"NumericDisplayNameIgnoresName", R"({"displayName":5,"name":"N"})", "displayName",
                   R"("Template object 2")"},
        LayoutCase{"NameWhenNoDisplayName", R"({"name":"N"})", "displayName", R"("N")"},
        LayoutCase{"EmptyDisplayNameKept", R"({"displayName":""})", "displayName", R"("")"},
        LayoutCase{"NumericObjectIdDefaulted", R"({"objectId":7})", "objectId", R"("template.object.1")"},
        LayoutCase{"EmptyObjectIdKept", R"({"objectId":""})", "objectId", R"("")"},
        LayoutCase{"NullPlacementKept", R"({"placementIntent":null})", "placementIntent", "null"},
        LayoutCase{"OwnPlacementKeptWhole", R"({"placementIntent":{"x":3}})", "placementIntent",
                   R"({"x":3})"},
        LayoutCase{"NullTransformKept", R"({"transform":null})", "transform", "null"},
        LayoutCase{"AssetUriAnyValue", R"({"assetUri":[1,{"b":1,"a":2}]})", "assetUri",
                   R"([1,{"a":2,"b":1}])"},
        LayoutCase{"NonObjectLayoutDefaults", R"("text")", "placementIntent",
                   R"({"mode":"room-frame","x":1.0,"y":0.0,"z":0.0})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TemplateSceneBuilder, LayoutsThatAreNotAnArrayGiveNoObjects) {
  EXPECT_TRUE(build_template_scene(with_layouts(R"({"a":{}})"), "p").find("objects")->as_array().empty());
  EXPECT_TRUE(build_template_scene(with_layouts("7"), "p").find("objects")->as_array().empty());
}

TEST(TemplateSceneBuilder, OwnSceneIsReturnedUnchangedEvenWhenInvalid) {
  TemplateDefinition definition = with_layouts("[{}]");
  definition.scene = json::Value("not a scene");
  EXPECT_EQ(built(definition), R"("not a scene")");
  definition.scene = json::Object{
      {"kind", "HalvexMRSpatialScene"}, {"projectUuid", "other"}, {"version", 1}, {"objects", json::Array{}}};
  EXPECT_EQ(built(definition),
            R"({"kind":"HalvexMRSpatialScene","objects":[],"projectUuid":"other","version":1})");
}

TEST(TemplateSceneBuilder, DefaultIdsCanCollideWithOwnIdsAndValidationFindsIt) {
  const json::Value scene =
      build_template_scene(with_layouts(R"([{"objectId":"template.object.1"},{}])"), "p");
  const auto failed = domain::validate_scene(scene);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->display(), "scene objectId is duplicated: template.object.1");
}

}  // namespace
}  // namespace qm::templates
