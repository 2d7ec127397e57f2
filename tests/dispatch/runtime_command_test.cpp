// One command from one action: parameters, transform from the scene or from a setTransform, the
// dispatchId and sequence, and the exact wire form.

#include "dispatch/runtime_command.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "dispatch/command_compilation.hpp"
#include "dispatch/dispatch_samples.hpp"
#include "dispatch/runtime_transform.hpp"
#include "json/writer.hpp"
#include "text/sha256.hpp"

namespace qm::dispatch {
namespace {

using test::parse;
using test::sample_scene;
using test::scene_object;

constexpr std::string_view kEvent = "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84";

trigger_graph::GraphNode::Action action_named(std::string id, std::string kind, std::string target,
                                              json::Value properties = json::Object{{"visible", true}},
                                              json::Value states = json::Object{}) {
  trigger_graph::GraphNode::Action action;
  action.id = std::move(id);
  action.kind = std::move(kind);
  action.target_object_id = std::move(target);
  action.target = "All";
  action.states = std::move(states);
  action.properties = std::move(properties);
  action.enabled = true;
  return action;
}

// The hand-off of `scene`, kept with the scene it refers to; stands in for the hand-off itself.
struct SceneContext {
  test::HeldHandoff held;
  operator const RuntimeHandoffContext&() const { return *held.context; }
};

SceneContext context_for(const json::Value& scene, std::uint64_t sequence = 40) {
  SceneContext context{test::hold_handoff(scene, 3, sequence)};
  EXPECT_TRUE(context.held.context) << context.held.context.error().display();
  return context;
}

TEST(RuntimeCommand, DispatchIdIsTheDigestOfRevisionEventActionAndOrdinal) {
  const auto action = action_named("action.lamp", "setVisibility", "lamp");
  const auto context = context_for(sample_scene({scene_object("lamp")}));
  auto first = build_runtime_action_command({"e", &action, 0, 0}, 0, 7, kEvent, context);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->dispatch_id,
            "sha256:" + text::sha256_hex(std::string("7:") + std::string(kEvent) + ":action.lamp:0"));
  EXPECT_EQ(first->dispatch_id.size(), 7u + 64u);

  auto second = build_runtime_action_command({"e", &action, 0, 0}, 1, 7, kEvent, context);
  auto other_event = build_runtime_action_command({"e", &action, 0, 0}, 0, 7,
                                                  "11111111-2222-4333-8444-555555555555", context);
  ASSERT_TRUE(second && other_event);
  EXPECT_NE(second->dispatch_id, first->dispatch_id);
  EXPECT_NE(other_event->dispatch_id, first->dispatch_id);
  EXPECT_EQ(first->sequence, 40u);
  EXPECT_EQ(second->sequence, 41u);
}

TEST(RuntimeCommand, SequenceSaturatesAtTheLargestNumber) {
  const auto action = action_named("a", "setVisibility", "scene.root");
  const auto context = context_for(sample_scene(), std::numeric_limits<std::uint64_t>::max());
  for (std::uint64_t ordinal : {0u, 1u, 5u}) {
    auto command = build_runtime_action_command({"e", &action, 0, 0}, ordinal, 1, kEvent, context);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->sequence, std::numeric_limits<std::uint64_t>::max());
  }
}

struct ParametersCase {
  std::string name;
  json::Value properties;
  json::Value states;
  json::Value expected;
};

class RuntimeCommandParameters : public ::testing::TestWithParam<ParametersCase> {};

TEST_P(RuntimeCommandParameters, TakeThePropertiesOrElseThoseOfTheOnState) {
  const ParametersCase& c = GetParam();
  const auto action = action_named("a", "setVisibility", "scene", c.properties, c.states);
  auto command =
      build_runtime_action_command({"e", &action, 0, 0}, 0, 1, kEvent, context_for(sample_scene()));
  ASSERT_TRUE(command);
  EXPECT_EQ(json::write_compact(command->action.parameters), json::write_compact(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeCommandParameters,
    ::testing::Values(ParametersCase{"EmptyObjectFallsBackToOnState", json::Object{},
                                     parse(R"({"on":{"properties":{"a":1}}})"), parse(R"({"a":1})")},
                      ParametersCase{"EmptyArrayIsKept", json::Array{},
                                     parse(R"({"on":{"properties":{"a":1}}})"), json::Array{}},
                      ParametersCase{"NullWithoutOnStateIsNull", json::Value(),
                                     parse(R"({"off":{"properties":{"a":1}}})"), json::Value()},
                      ParametersCase{"NumberIsKept", json::Value(0), json::Object{}, json::Value(0)},
                      ParametersCase{"ObjectIsKept", parse(R"({"b":2})"),
                                     parse(R"({"on":{"properties":{"a":1}}})"), parse(R"({"b":2})")}),
    [](const auto& info) { return info.param.name; });

struct TransformCase {
  std::string name;
  std::string kind;
  std::string target;
  json::Value object;      // the scene's one object (null for none)
  json::Value properties;  // of the action
  std::string error;       // empty when the command builds
};

class RuntimeCommandTransformRules : public ::testing::TestWithParam<TransformCase> {};

TEST_P(RuntimeCommandTransformRules, RefuseWithTheirText) {
  const TransformCase& c = GetParam();
  const json::Value scene =
      sample_scene(c.object.is_null() ? std::vector<json::Value>{} : std::vector{c.object});
  const auto action = action_named("a", c.kind, c.target, c.properties);
  auto command = build_runtime_action_command({"e", &action, 0, 0}, 0, 1, kEvent, context_for(scene));
  if (c.error.empty()) {
    EXPECT_TRUE(command) << command.error().display();
  } else {
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().display(), c.error);
  }
}

const json::Value kUnitTransform =
    parse(R"({"transform":{"positionMeters":[1,2,3],"rotationQuaternionXyzw":[0,0,0,1],"uniformScale":2,)"
          R"("compositionOrder":"T_world_object=T_world_roomOrigin*T_roomOrigin_object"}})");

json::Value with_object_scale(double x, double y, double z) {
  json::Value object = scene_object("o");
  object.as_object()
      .find("transform")
      ->as_object()
      .insert_or_assign("scale", json::Object{{"x", x}, {"y", y}, {"z", z}});
  return object;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeCommandTransformRules,
    ::testing::Values(
        TransformCase{"SceneRootNeedsNoObject", "setVisibility", "scene.root", json::Value(), json::Object{},
                      ""},
        TransformCase{"UnknownObject", "setVisibility", "ghost", scene_object("o"), json::Object{},
                      "scene object ghost does not exist"},
        TransformCase{"ScaleNotUniform", "setVisibility", "o", with_object_scale(2, 2, 2.0000001),
                      json::Object{},
                      "scene runtime handoff context is invalid: object transform scale must be uniform"},
        TransformCase{"ScaleZero", "setVisibility", "o", with_object_scale(0, 0, 0), json::Object{},
                      "transform is missing required canonical room-frame fields"},
        TransformCase{"ObjectWithoutPlacement", "setVisibility", "o", parse(R"({"objectId":"o"})"),
                      json::Object{}, "transform is missing required canonical room-frame fields"},
        TransformCase{"SetTransformNeedsNoSceneObject", "setTransform", "anywhere", json::Value(),
                      kUnitTransform, ""},
        TransformCase{
            "SetTransformFieldsOutsideTransform", "setTransform", "o", json::Value(),
            parse(R"({"positionMeters":[1,2,3],"rotationQuaternionXyzw":[0,0,0,1],"uniformScale":1})"),
            "transform is missing required canonical room-frame fields"},
        TransformCase{"SetTransformWithoutCompositionOrder", "setTransform", "o", json::Value(),
                      parse(R"({"transform":{"positionMeters":[1,2,3],"rotationQuaternionXyzw":[0,0,0,1],)"
                            R"("uniformScale":1}})"),
                      "scene runtime handoff context is missing required frame identity fields"},
        TransformCase{"SetTransformOtherCompositionOrder", "setTransform", "o", json::Value(),
                      parse(R"({"transform":{"compositionOrder":"T_a=T_b"}})"),
                      "scene runtime handoff context is invalid: compositionOrder must be "
                      "T_world_object=T_world_roomOrigin*T_roomOrigin_object"},
        TransformCase{
            "SetTransformQuaternionNotUnit", "setTransform", "o", json::Value(),
            parse(
                R"({"transform":{"positionMeters":[1,2,3],"rotationQuaternionXyzw":[0,0,0,1.001],)"
                R"("uniformScale":1,"compositionOrder":"T_world_object=T_world_roomOrigin*T_roomOrigin_object"}})"),
            "scene runtime handoff context is invalid: rotationQuaternionXyzw must be unit length"},
        TransformCase{
            "SetTransformScaleNotPositive", "setTransform", "o", json::Value(),
            parse(
                R"({"transform":{"positionMeters":[1,2,3],"rotationQuaternionXyzw":[0,0,0,1],)"
                R"("uniformScale":0,"compositionOrder":"T_world_object=T_world_roomOrigin*T_roomOrigin_object"}})"),
            "transform is missing required canonical room-frame fields"}),
    [](const auto& info) { return info.param.name; });

TEST(RuntimeCommand, EulerYawOfNinetyDegreesTurnsAboutY) {
  const auto q = euler_degrees_to_quaternion(0, 90, 0);
  EXPECT_NEAR(q[0], 0.0, 1e-15);
  EXPECT_NEAR(q[1], 0.7071067811865475, 1e-15);
  EXPECT_NEAR(q[2], 0.0, 1e-15);
  EXPECT_NEAR(q[3], 0.7071067811865476, 1e-15);
  // Roll is applied before pitch (fixed axes); the other order would give +0.5 for y.
  const auto both = euler_degrees_to_quaternion(90, 0, 90);
  EXPECT_NEAR(both[0], 0.5, 1e-12);
  EXPECT_NEAR(both[1], -0.5, 1e-12);
  EXPECT_NEAR(both[2], 0.5, 1e-12);
  EXPECT_NEAR(both[3], 0.5, 1e-12);
}

TEST(RuntimeCommand, WireFormHasEveryKeyInItsOrder) {
  const auto action = action_named("action.lamp", "setVisibility", "lamp");
  auto command =
      build_runtime_action_command({"e", &action, 0, 0}, 0, 7, kEvent,
                                   context_for(sample_scene({scene_object("lamp", 1.5, -2, 90, 2)}), 9));
  ASSERT_TRUE(command);
  const std::string digest = text::sha256_hex("7:" + std::string(kEvent) + ":action.lamp:0");
  EXPECT_EQ(
      command->to_json(),
      R"({"kind":"HalvexMRQuillmereRuntimeCommand","version":1,"dispatchId":"sha256:)" + digest +
          R"(","graphRevision":7,"sceneRevision":3,"eventId":"0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84",)"
          R"("sequence":9,"ordinal":0,"target":{"objectId":"lamp","headsets":"All"},)"
          R"("frame":{"coordinateSpace":"room-frame","roomFrameId":"room-1",)"
          R"("roomOriginSharedAnchorId":"anchor-1","sharedAnchorId":"anchor-1","frontWallId":"wall-1",)"
          R"("trackingQuality":"localized","anchorQuality":"shared","translationErrorMeters":0.01,)"
          R"("rotationErrorDegrees":0.5,"lastLocalizationUtc":"2026-01-01T10:00:00Z",)"
          R"("roomOriginWorldPose":{"positionMeters":[1.0,2.0,3.0],"rotationQuaternionXyzw":[0.0,0.0,0.0,1.0]},)"
          R"("frontWallNormalRoomFrame":[0.0,0.0,-1.0],"frontWallCenterRoomFrame":[0.0,1.5,4.0],)"
          R"("frontWallExtentMeters":[6.0,3.0,0.0],)"
          R"("transformCompositionOrder":"T_world_object=T_world_roomOrigin*T_roomOrigin_object"},)"
          R"("transform":{"positionMeters":[1.5,0.0,-2.0],)"
          R"("rotationQuaternionXyzw":[0.0,0.7071067811865475,0.0,0.7071067811865476],"uniformScale":2.0,)"
          R"("compositionOrder":"T_world_object=T_world_roomOrigin*T_roomOrigin_object"},)"
          R"("action":{"kind":"setVisibility","parameters":{"visible":true}}})");
}

TEST(RuntimeTransform, ScaleBodyAndErrorTexts) {
  EXPECT_EQ(
      json::write_compact(build_scale_action_body("lamp", "hs-1", 1.5)),
      R"({"action":"scale","duration":0,"masterHeadset":"hs-1","objectName":"lamp","x":1.5,"y":1.5,"z":1.5})");
  EXPECT_EQ(
      json::write_compact(build_scale_action_body("lamp", "hs-1", std::numeric_limits<double>::infinity())),
      R"({"action":"scale","duration":0,"masterHeadset":"hs-1","objectName":"lamp","x":null,"y":null,"z":null})");
  EXPECT_EQ(RuntimeTransformError::refused(404, "no such object").display(),
            "runtime transform request returned 404: no such object");
  EXPECT_EQ(RuntimeTransformError::failed("connection refused").display(),
            "runtime transform request failed: connection refused");
  EXPECT_EQ(RuntimeTransformError::master_headset_missing().display(),
            "master headset is required when runtime dispatch is enabled");
  EXPECT_EQ(RuntimeTransformError::credentials_missing().display(),
            "controller id and trust token are required when runtime dispatch is enabled");
}

}  // namespace
}  // namespace qm::dispatch
