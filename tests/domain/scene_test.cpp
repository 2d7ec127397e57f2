#include "domain/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::domain {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) ADD_FAILURE() << value.error().display() << " in " << text;
  return value ? *value : json::Value();
}

struct ValidationCase {
  std::string name;
  std::string scene;
  std::string expected;  // empty: valid
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidateSceneTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateSceneTest, ReportsFirstFailureWithItsText) {
  const auto failure = validate_scene(parse(GetParam().scene));
  if (GetParam().expected.empty()) {
    EXPECT_FALSE(failure) << failure->display();
  } else {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->display(), GetParam().expected);
  }
}

const std::string kHead = R"("kind":"HalvexMRSpatialScene","version":1)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateSceneTest,
    ::testing::Values(
        ValidationCase{"EmptyObjectsPass", "{" + kHead + R"(,"objects":[]})", ""},
        ValidationCase{"NotAnObject", R"([1])", "scene kind must be HalvexMRSpatialScene"},
        ValidationCase{"WrongKindBeforeMissingVersion", R"({"kind":"Scene","objects":[]})",
                       "scene kind must be HalvexMRSpatialScene"},
        ValidationCase{"VersionZero", R"({"kind":"HalvexMRSpatialScene","version":0,"objects":[]})",
                       "scene version must be a positive integer"},
        ValidationCase{"VersionNegative", R"({"kind":"HalvexMRSpatialScene","version":-1,"objects":[]})",
                       "scene version must be a positive integer"},
        ValidationCase{"VersionWithFraction", R"({"kind":"HalvexMRSpatialScene","version":1.0,"objects":[]})",
                       "scene version must be a positive integer"},
        ValidationCase{"VersionFractional", R"({"kind":"HalvexMRSpatialScene","version":1.5,"objects":[]})",
                       "scene version must be a positive integer"},
        ValidationCase{"VersionExponent", R"({"kind":"HalvexMRSpatialScene","version":1e2,"objects":[]})",
                       "scene version must be a positive integer"},
        ValidationCase{"VersionString", R"({"kind":"HalvexMRSpatialScene","version":"1","objects":[]})",
                       "scene version must be a positive integer"},
        ValidationCase{"VersionTooLarge",
                       R"({"kind":"HalvexMRSpatialScene","version":18446744073709551616,"objects":[]})",
                       "scene version must be a positive integer"},
        ValidationCase{"ObjectsMissing", "{" + kHead + "}", "scene objects must be an array"},
        ValidationCase{"ObjectsNotArray", "{" + kHead + R"(,"objects":{}})", "scene objects must be an array"},
        ValidationCase{"StringElement", "{" + kHead + R"(,"objects":[{"objectId":"a","displayName":"A"},"b"]})",
                       "scene object 1 has no objectId"},
        ValidationCase{"BlankObjectId", "{" + kHead + R"(,"objects":[{"objectId":" \t","displayName":"A"}]})",
                       "scene object 0 has no objectId"},
        ValidationCase{"MissingIdBeforeDuplicate",
                       "{" + kHead +
                           R"(,"objects":[{"objectId":"a","displayName":"A"},{"displayName":"B"},{"objectId":"a","displayName":"C"}]})",
                       "scene object 1 has no objectId"},
        ValidationCase{"DuplicateNamedAtSecond",
                       "{" + kHead +
                           R"(,"objects":[{"objectId":"a","displayName":"A"},{"objectId":"b","displayName":"B"},{"objectId":"a","displayName":"C"}]})",
                       "scene objectId is duplicated: a"},
        ValidationCase{"IdsDifferingInBlanksAreDifferent",
                       "{" + kHead + R"(,"objects":[{"objectId":"a","displayName":"A"},{"objectId":" a","displayName":"B"}]})",
                       ""},
        ValidationCase{"BlankDisplayName", "{" + kHead + R"(,"objects":[{"objectId":"a","displayName":"\u3000"}]})",
                       "scene object 0 has no displayName"},
        ValidationCase{"DisplayNameNotString", "{" + kHead + R"(,"objects":[{"objectId":"a","displayName":5}]})",
                       "scene object 0 has no displayName"}),
    [](const auto& info) { return info.param.name; });

struct OutlineCase {
  std::string name;
  std::string scene;     // "" for no scene
  std::string expected;  // the outline written as JSON
};

void PrintTo(const OutlineCase& c, std::ostream* os) { *os << c.name; }

class SceneOutlineTest : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(SceneOutlineTest, WritesTheExpectedNodes) {
  std::vector<SceneOutlineNode> outline;
  if (GetParam().scene.empty()) {
    outline = build_scene_outline(std::optional<json::Value>{});
  } else {
    outline = build_scene_outline(std::optional<json::Value>(parse(GetParam().scene)));
  }
  EXPECT_EQ(scene_outline_to_json(outline), GetParam().expected);
}

const std::string kRoot = R"({"id":"scene.root","parentId":null,"name":"Spatial Scene","kind":"scene","visible":true})";

INSTANTIATE_TEST_SUITE_P(
    Cases, SceneOutlineTest,
    ::testing::Values(
        OutlineCase{"NoScene", "", "[]"},
        OutlineCase{"NoObjects", R"({"kind":"x"})", "[" + kRoot + "]"},
        OutlineCase{"ObjectsNotArray", R"({"objects":5})", "[" + kRoot + "]"},
        OutlineCase{"EmptyObjects", R"({"objects":[]})", "[" + kRoot + "]"},
        OutlineCase{"SceneNotObject", R"([])", "[" + kRoot + "]"},
        OutlineCase{"BareObjectHasFiveKeys", R"({"objects":[{"objectId":"a","displayName":"A"}]})",
                    "[" + kRoot + R"(,{"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true}])"},
        OutlineCase{"SkipsBlankOrMissingDisplayName",
                    R"({"objects":[{"objectId":"a"},{"objectId":"b","displayName":"  "},"c",{"objectId":"d","displayName":"D"}]})",
                    "[" + kRoot + R"(,{"id":"d","parentId":"scene.root","name":"D","kind":"mesh","visible":true}])"},
        OutlineCase{"UiPresetNullIsHotspot", R"({"objects":[{"objectId":"a","displayName":"A","uiPreset":null}]})",
                    "[" + kRoot + R"(,{"id":"a","parentId":"scene.root","name":"A","kind":"hotspot","visible":true}])"},
        OutlineCase{"RuntimeAssetNullHidesAssetUri",
                    R"({"objects":[{"objectId":"a","displayName":"A","runtimeAssetUri":null,"assetUri":"m.glb"}]})",
                    "[" + kRoot + R"(,{"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true}])"},
        OutlineCase{"RuntimeAssetPreferred",
                    R"({"objects":[{"objectId":"a","displayName":"A","runtimeAssetUri":"r.glb","assetUri":"m.glb"}]})",
                    "[" + kRoot +
                        R"(,{"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"assetUri":"r.glb"}])"},
        OutlineCase{"AssetUriWithoutRuntime", R"({"objects":[{"objectId":"a","displayName":"A","assetUri":"m.glb"}]})",
                    "[" + kRoot +
                        R"(,{"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"assetUri":"m.glb"}])"},
        OutlineCase{"PlacementWithoutZHasNoTransform",
                    R"({"objects":[{"objectId":"a","displayName":"A","placementIntent":{"x":1,"y":2},"transform":{"rotationEuler":{"x":1,"y":2,"z":3},"scale":{"x":2}}}]})",
                    "[" + kRoot + R"(,{"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true}])"},
        OutlineCase{"TransformReadsAxesAndScaleX",
                    R"({"objects":[{"objectId":"a","displayName":"A","placementIntent":{"x":1,"y":2.5,"z":-3},"transform":{"rotationEuler":{"x":10,"y":20,"z":"30"},"scale":{"x":2,"y":3,"z":4}}}]})",
                    "[" + kRoot +
                        R"(,{"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"transform":{"x":1.0,"y":2.5,"z":-3.0,"yaw":20.0,"pitch":10.0,"scale":2.0}}])"},
        OutlineCase{"ParentMapToUnknownIdKept",
                    R"({"parents":{"a":"ghost","b":5},"objects":[{"objectId":"a","displayName":"A"},{"objectId":"b","displayName":"B"}]})",
                    "[" + kRoot +
                        R"(,{"id":"a","parentId":"ghost","name":"A","kind":"mesh","visible":true},{"id":"b","parentId":"scene.root","name":"B","kind":"mesh","visible":true}])"},
        OutlineCase{"IdsAndNamesKeptUntrimmed", R"({"objects":[{"objectId":" a ","displayName":" A "}]})",
                    "[" + kRoot + R"(,{"id":" a ","parentId":"scene.root","name":" A ","kind":"mesh","visible":true}])"}),
    [](const auto& info) { return info.param.name; });

struct TransformCase {
  std::string name;
  std::string object;     // the one scene object before the edit
  std::string transform;  // the edit's body
  std::string object_after;
  std::string node;  // the returned node, or the error text
};

void PrintTo(const TransformCase& c, std::ostream* os) { *os << c.name; }

class ApplyTransformTest : public ::testing::TestWithParam<TransformCase> {};

TEST_P(ApplyTransformTest, EditsObjectAndAnswersItsNode) {
  json::Value scene = parse(R"({"kind":"HalvexMRSpatialScene","objects":[)" + GetParam().object + "]}");
  auto transform = parse_room_frame_transform(GetParam().transform);
  ASSERT_TRUE(transform) << transform.error().display();
  const SceneNodeResult result = apply_scene_object_transform(scene, "a", *transform);
  if (const auto* node = std::get_if<SceneOutlineNode>(&result)) {
    std::string written;
    json::Writer writer(written);
    node->to_json(writer);
    EXPECT_EQ(written, GetParam().node);
  } else {
    EXPECT_EQ(std::get<SceneError>(result).display(), GetParam().node);
  }
  EXPECT_EQ(json::write_compact(scene.find("objects")->as_array()[0]), GetParam().object_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyTransformTest,
    ::testing::Values(
        TransformCase{"PositionOnlyOnBareObject", R"({"objectId":"a","displayName":"A"})", R"({"x":1,"y":2,"z":3})",
                      R"({"displayName":"A","objectId":"a","placementIntent":{"mode":"room-frame","x":1.0,"y":2.0,"z":3.0},"transform":{"coordinateSpace":"room-frame","rotationEuler":{}}})",
                      R"({"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"transform":{"x":1.0,"y":2.0,"z":3.0}})"},
        TransformCase{"YawOnlyKeepsOtherAxes",
                      R"({"objectId":"a","displayName":"A","placementIntent":{"x":0,"y":0,"z":0,"keep":true},"transform":{"rotationEuler":{"x":5,"y":6,"z":7}}})",
                      R"({"x":1,"y":2,"z":3,"yaw":90})",
                      R"({"displayName":"A","objectId":"a","placementIntent":{"keep":true,"mode":"room-frame","x":1.0,"y":2.0,"z":3.0},"transform":{"coordinateSpace":"room-frame","rotationEuler":{"x":5,"y":90.0,"z":7}}})",
                      R"({"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"transform":{"x":1.0,"y":2.0,"z":3.0,"yaw":90.0,"pitch":5.0,"roll":7.0}})"},
        TransformCase{"TransformStringBecomesObject", R"({"objectId":"a","displayName":"A","transform":"odd"})",
                      R"({"x":0,"y":0,"z":0,"roll":1})",
                      R"({"displayName":"A","objectId":"a","placementIntent":{"mode":"room-frame","x":0.0,"y":0.0,"z":0.0},"transform":{"coordinateSpace":"room-frame","rotationEuler":{"z":1.0}}})",
                      R"({"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"transform":{"x":0.0,"y":0.0,"z":0.0,"roll":1.0}})"},
        TransformCase{"NumericRotationReplaced", R"({"objectId":"a","displayName":"A","transform":{"rotationEuler":4}})",
                      R"({"x":0,"y":0,"z":0,"pitch":2})",
                      R"({"displayName":"A","objectId":"a","placementIntent":{"mode":"room-frame","x":0.0,"y":0.0,"z":0.0},"transform":{"coordinateSpace":"room-frame","rotationEuler":{"x":2.0}}})",
                      R"({"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"transform":{"x":0.0,"y":0.0,"z":0.0,"pitch":2.0}})"},
        TransformCase{"ScaleReplacesWholeScaleObject",
                      R"({"objectId":"a","displayName":"A","transform":{"scale":{"x":1,"y":1,"z":1,"w":9}}})",
                      R"({"x":0,"y":0,"z":0,"scale":1.5})",
                      R"({"displayName":"A","objectId":"a","placementIntent":{"mode":"room-frame","x":0.0,"y":0.0,"z":0.0},"transform":{"coordinateSpace":"room-frame","rotationEuler":{},"scale":{"x":1.5,"y":1.5,"z":1.5}}})",
                      R"({"id":"a","parentId":"scene.root","name":"A","kind":"mesh","visible":true,"transform":{"x":0.0,"y":0.0,"z":0.0,"scale":1.5}})"},
        TransformCase{"IdMatchingOnlyAfterTrimIsNotFound", R"({"objectId":" a","displayName":"A"})",
                      R"({"x":0,"y":0,"z":0})", R"({"displayName":"A","objectId":" a"})", "scene object was not found: a"},
        TransformCase{"BlankNameEditsButAnswersNotFound", R"({"objectId":"a","displayName":" "})", R"({"x":1,"y":1,"z":1})",
                      R"({"displayName":" ","objectId":"a","placementIntent":{"mode":"room-frame","x":1.0,"y":1.0,"z":1.0},"transform":{"coordinateSpace":"room-frame","rotationEuler":{}}})",
                      "scene object was not found: a"}),
    [](const auto& info) { return info.param.name; });

TEST(ApplyTransform, NonFiniteNumbersAreStoredAsNull) {
  json::Value scene = parse(R"({"objects":[{"objectId":"a","displayName":"A"}]})");
  RoomFrameTransform transform{std::numeric_limits<double>::infinity(), 0, 0, std::nan(""), {}, {}, {}};
  const SceneNodeResult result = apply_scene_object_transform(scene, "a", transform);
  ASSERT_TRUE(std::holds_alternative<SceneOutlineNode>(result));
  EXPECT_EQ(json::write_compact(scene.find("objects")->as_array()[0]),
            R"({"displayName":"A","objectId":"a","placementIntent":{"mode":"room-frame","x":null,"y":0.0,"z":0.0},"transform":{"coordinateSpace":"room-frame","rotationEuler":{"y":null}}})");
  // x is no longer a number, so the node has no transform.
  EXPECT_FALSE(std::get<SceneOutlineNode>(result).transform);
}

TEST(ApplyTransform, SceneWithoutObjectsArrayIsRefusedUnchanged) {
  json::Value scene = parse(R"({"objects":{}})");
  const json::Value before = scene;
  const SceneNodeResult result = apply_scene_object_transform(scene, "a", RoomFrameTransform{});
  ASSERT_TRUE(std::holds_alternative<SceneError>(result));
  EXPECT_EQ(std::get<SceneError>(result).display(), "scene objects must be an array");
  EXPECT_EQ(scene, before);
}

TEST(SceneErrorText, NotOpened) { EXPECT_EQ(SceneError::not_opened().display(), "scene has not been opened"); }

struct EnsureCase {
  std::string name;
  std::string target;
  std::string after;
};

void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }

class EnsureFieldTest : public ::testing::TestWithParam<EnsureCase> {};

TEST_P(EnsureFieldTest, LeavesObjectsAndReplacesOthers) {
  json::Value target = parse(GetParam().target);
  ensure_json_object_field(target.as_object(), "k").insert_or_assign("added", true);
  EXPECT_EQ(json::write_compact(target), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnsureFieldTest,
                         ::testing::Values(EnsureCase{"Missing", R"({"o":1})", R"({"k":{"added":true},"o":1})"},
                                           EnsureCase{"Object", R"({"k":{"x":1}})", R"({"k":{"added":true,"x":1}})"},
                                           EnsureCase{"Null", R"({"k":null})", R"({"k":{"added":true}})"},
                                           EnsureCase{"Array", R"({"k":[1]})", R"({"k":{"added":true}})"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::domain
