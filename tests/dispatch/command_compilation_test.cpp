// The room-frame hand-off read from the scene, and the walk from fired triggers to ordered commands.

#include "dispatch/command_compilation.hpp"

#include <gtest/gtest.h>

#include "dispatch/dispatch_samples.hpp"
#include "json/writer.hpp"

namespace qm::dispatch {
namespace {

using test::action_node;
using test::edge;
using test::graph_revision;
using test::parse;
using test::sample_handoff;
using test::sample_scene;
using test::scene_object;
using test::trigger_node;

constexpr std::string_view kEvent = "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84";
const std::string kMissingIdentity =
    "scene runtime handoff context is missing required frame identity fields";
const std::string kMissingTransform = "transform is missing required canonical room-frame fields";
const std::string kInvalid = "scene runtime handoff context is invalid: ";

// The sample hand-off with one key set to `value` (or removed when `value` is absent).
json::Value handoff_with(std::string_view key, std::optional<json::Value> value) {
  json::Value handoff = sample_handoff();
  if (value)
    handoff.as_object().insert_or_assign(std::string(key), std::move(*value));
  else
    handoff.as_object().erase(key);
  return json::Object{{"kind", "HalvexMRSpatialScene"}, {"runtimeHandoff", std::move(handoff)}};
}

struct HandoffCase {
  std::string name;
  json::Value scene;
  std::string error;  // empty: accepted
};

class Handoff : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(Handoff, IsCheckedKeyByKey) {
  const HandoffCase& c = GetParam();
  auto held = test::hold_handoff(c.scene, 1, 1);
  auto& context = held.context;
  if (c.error.empty()) {
    EXPECT_TRUE(context) << context.error().display();
  } else {
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().display(), c.error);
  }
}

json::Value quaternion_pose(json::Value rotation) {
  return json::Object{{"positionMeters", json::Array{0, 0, 0}},
                      {"rotationQuaternionXyzw", std::move(rotation)}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Handoff,
    ::testing::Values(
        HandoffCase{"Complete", sample_scene(), ""},
        HandoffCase{"SceneNotObject", json::Array{}, kMissingIdentity},
        HandoffCase{"NoHandoffKey", parse(R"({"kind":"HalvexMRSpatialScene"})"), kMissingIdentity},
        HandoffCase{"EmptyHandoff", parse(R"({"frame":{}})"), kMissingIdentity},
        HandoffCase{"FirstKeyDecidesEvenWhenUnusable",
                    json::Object{{"runtimeHandoff", "text"}, {"frame", sample_handoff()}}, kMissingIdentity},
        HandoffCase{"FrameKeyIsTheLastResort", json::Object{{"frame", sample_handoff()}}, ""},
        HandoffCase{"AnchorsDiffer", handoff_with("sharedAnchorId", json::Value(" anchor-1")),
                    kInvalid + "roomOriginSharedAnchorId must equal sharedAnchorId"},
        HandoffCase{"BlankAnchor", handoff_with("roomOriginSharedAnchorId", json::Value("  ")),
                    kMissingIdentity},
        HandoffCase{"TrackingWithLeadingBlank", handoff_with("trackingQuality", json::Value(" localized")),
                    kInvalid + "trackingQuality has unsupported value"},
        HandoffCase{"AnchorQualityUnknownWord", handoff_with("anchorQuality", json::Value("great")),
                    kInvalid + "anchorQuality has unsupported value"},
        HandoffCase{"OtherCoordinateSpace", handoff_with("coordinateSpace", json::Value("world")),
                    kInvalid + "coordinateSpace must be room-frame"},
        HandoffCase{"MissingFrontWall", handoff_with("frontWallId", std::nullopt), kMissingIdentity},
        HandoffCase{"NegativeTranslationError", handoff_with("translationErrorMeters", json::Value(-0.1)),
                    kMissingIdentity},
        HandoffCase{"IntegerTranslationError", handoff_with("translationErrorMeters", json::Value(2)), ""},
        HandoffCase{"NegativeZeroRotationError", handoff_with("rotationErrorDegrees", json::Value(-0.0)), ""},
        HandoffCase{"DateWithoutTime", handoff_with("lastLocalizationUtc", json::Value("2026-01-01")),
                    kInvalid + "lastLocalizationUtc must be RFC3339 UTC"},
        HandoffCase{"PoseMissing", handoff_with("roomOriginWorldPose", std::nullopt), kMissingIdentity},
        HandoffCase{"PoseNotObject", handoff_with("roomOriginWorldPose", json::Value(1)), kMissingTransform},
        HandoffCase{"QuaternionWithinTolerance",
                    handoff_with("roomOriginWorldPose", quaternion_pose(json::Array{0, 0, 0, 1.0004})), ""},
        HandoffCase{"QuaternionNotUnit",
                    handoff_with("roomOriginWorldPose", quaternion_pose(json::Array{0, 0, 0, 1.001})),
                    kInvalid + "rotationQuaternionXyzw must be unit length"},
        HandoffCase{"QuaternionOfThree",
                    handoff_with("roomOriginWorldPose", quaternion_pose(json::Array{0, 0, 1})),
                    kMissingTransform},
        HandoffCase{"PosePositionOfTwo",
                    handoff_with("roomOriginWorldPose",
                                 parse(R"({"positionMeters":[0,0],"rotationQuaternionXyzw":[0,0,0,1]})")),
                    kMissingIdentity},
        HandoffCase{"NormalWithText", handoff_with("frontWallNormalRoomFrame", parse(R"([0,"x",1])")),
                    kMissingTransform},
        HandoffCase{"NegativeExtent", handoff_with("frontWallExtentMeters", parse("[1,-1,0]")),
                    kMissingIdentity},
        HandoffCase{
            "OtherCompositionOrder", handoff_with("transformCompositionOrder", json::Value("T=T")),
            kInvalid +
                "transformCompositionOrder must be T_world_object=T_world_roomOrigin*T_roomOrigin_object"}),
    [](const auto& info) { return info.param.name; });

TEST(Handoff, NoSceneIsNotOpened) {
  auto held = test::hold_handoff(std::nullopt, 0, 0);
  auto& context = held.context;
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().display(), "scene has not been opened");
}

TEST(Handoff, OffsetTimeIsSentInUtc) {
  auto held =
      test::hold_handoff(handoff_with("lastLocalizationUtc", json::Value("2026-01-01T10:00:00+02:00")), 1, 1);
  auto& context = held.context;
  ASSERT_TRUE(context);
  EXPECT_EQ(text::format_rfc3339(context->frame.last_localization_utc), "2026-01-01T08:00:00Z");
}

// The action ids of the compiled commands, in order.
std::vector<std::string> compiled_ids(const trigger_graph::TriggerGraphRevision& lane,
                                      const std::vector<std::string>& fired) {
  auto held = test::hold_handoff(sample_scene({scene_object("o")}), 1, 10);
  auto& context = held.context;
  EXPECT_TRUE(context);
  auto commands = compile_input_commands(lane, lane.revision, kEvent, fired, *context);
  EXPECT_TRUE(commands) << commands.error().display();
  std::vector<std::string> ids;
  if (commands) {
    for (const RuntimeCommand& command : *commands)
      ids.push_back(command.action.parameters.find("id")
                        ? command.action.parameters.find("id")->as_string()
                        : command.target.object_id + "/" + command.action.kind);
  }
  return ids;
}

// Actions told apart by their properties, so the commands show which action they came from.
std::string tagged_action(std::string id, std::int64_t priority, std::string extra = "",
                          bool enabled = true) {
  return R"({"nodeType":"action","id":")" + id +
         R"(","kind":"setVisibility","target_object_id":"o","target":"All","states":{},"transitions":{},)"
         R"("properties":{"id":")" +
         id + R"("},"priority":)" + std::to_string(priority) + R"(,"enabled":)" +
         (enabled ? "true" : "false") + extra + "}";
}

struct OrderCase {
  std::string name;
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  std::vector<std::string> fired;
  std::vector<std::string> expected;
};

class Compilation : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Compilation, OrdersAndResolvesConflicts) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(compiled_ids(graph_revision(c.nodes, c.edges), c.fired), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Compilation,
    ::testing::Values(
        OrderCase{"PriorityDoesNotOrderTheList",
                  {trigger_node("t"), tagged_action("low", 1), tagged_action("high", 9)},
                  {edge("e1", "t", "low", 0), edge("e2", "t", "high", 1)},
                  {"t"},
                  {"low", "high"}},
        OrderCase{"HigherPriorityWinsItsGroup",
                  {trigger_node("t"), tagged_action("five", 5, R"(,"conflict_group":"g")"),
                   tagged_action("nine", 9, R"(,"conflict_group":"g")"), tagged_action("free", 0)},
                  {edge("e1", "t", "five", 0), edge("e2", "t", "nine", 1), edge("e3", "t", "free", 2)},
                  {"t"},
                  {"nine", "free"}},
        OrderCase{"EqualPriorityEarlierTriggerWins",
                  {trigger_node("t1"), trigger_node("t2"), tagged_action("a", 1, R"(,"conflict_group":"")"),
                   tagged_action("b", 1, R"(,"conflict_group":"")")},
                  {edge("e1", "t2", "a", 0), edge("e2", "t1", "b", 5)},
                  {"t1", "t2"},
                  {"b"}},
        OrderCase{"TriggerPositionThenEdgeOrderThenEdgeId",
                  {trigger_node("t1"), trigger_node("t2"), tagged_action("a", 0), tagged_action("b", 0),
                   tagged_action("c", 0), tagged_action("d", 0)},
                  {edge("z", "t2", "a", 0), edge("y", "t1", "b", 2), edge("x", "t1", "c", 1),
                   edge("w", "t1", "d", 1)},
                  {"t1", "t2"},
                  {"d", "c", "b", "a"}},
        OrderCase{"DisabledActionAndOtherTriggersGiveNothing",
                  {trigger_node("t"), trigger_node("u"), tagged_action("off", 0, "", false),
                   tagged_action("on", 0)},
                  {edge("e1", "t", "off", 0), edge("e2", "u", "on", 0)},
                  {"t"},
                  {}},
        OrderCase{"ActionReachedTwiceGivesTwoCommands",
                  {trigger_node("t"), tagged_action("a", 0)},
                  {edge("e1", "t", "a", 0), edge("e2", "t", "a", 1)},
                  {"t"},
                  {"a", "a"}},
        OrderCase{
            "NoTriggerFired", {trigger_node("t"), tagged_action("a", 0)}, {edge("e", "t", "a", 0)}, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Compilation, ActionReachedTwiceGetsDistinctOrdinalsAndIds) {
  const auto lane = graph_revision({trigger_node("t"), tagged_action("a", 0)},
                                   {edge("e1", "t", "a", 0), edge("e2", "t", "a", 1)});
  auto held = test::hold_handoff(sample_scene({scene_object("o")}), 1, 10);
  auto& context = held.context;
  auto commands = compile_input_commands(lane, 7, kEvent, {"t"}, *context);
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 2u);
  EXPECT_EQ((*commands)[0].ordinal, 0u);
  EXPECT_EQ((*commands)[1].ordinal, 1u);
  EXPECT_EQ((*commands)[1].sequence, 11u);
  EXPECT_NE((*commands)[0].dispatch_id, (*commands)[1].dispatch_id);
  EXPECT_EQ((*commands)[0].frame, (*commands)[1].frame);
}

struct FailureCase {
  std::string name;
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  std::vector<std::string> fired;
  std::string error;
};

class CompilationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CompilationFailure, FailsTheWholeEvent) {
  const FailureCase& c = GetParam();
  auto held = test::hold_handoff(sample_scene({scene_object("o")}), 1, 10);
  auto& context = held.context;
  auto commands = compile_input_commands(graph_revision(c.nodes, c.edges), 7, kEvent, c.fired, *context);
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error().display(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompilationFailure,
    ::testing::Values(
        FailureCase{"FiredIdIsAnAction",
                    {trigger_node("t"), tagged_action("a", 0)},
                    {edge("e", "t", "a", 0)},
                    {"t", "a"},
                    "trigger a does not exist"},
        FailureCase{"FiredIdUnknown",
                    {trigger_node("t"), tagged_action("a", 0)},
                    {edge("e", "t", "a", 0)},
                    {"nope"},
                    "trigger nope does not exist"},
        FailureCase{"GraphInvalid",
                    {trigger_node("t"), tagged_action("a", 0)},
                    {edge("e", "t", "missing", 0)},
                    {"t"},
                    "trigger graph is blocked: [MissingReference(\"e\"), Orphan(\"a\"), Orphan(\"t\")]"},
        FailureCase{
            "SecondOfThreeHasNoObject",
            {trigger_node("t"), action_node("a1", "o"), action_node("a2", "ghost"), action_node("a3", "o")},
            {edge("e1", "t", "a1", 0), edge("e2", "t", "a2", 1), edge("e3", "t", "a3", 2)},
            {"t"},
            "scene object ghost does not exist"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::dispatch
