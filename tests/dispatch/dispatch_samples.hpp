#pragma once
// Scenes, hand-offs and graphs the dispatch tests build on: a complete room-frame hand-off, scene
// objects with a pose, and graphs written as JSON so each case reads like what authors store.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command_compilation.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "trigger_graph/graph.hpp"
#include "trigger_graph/graph_document.hpp"

namespace qm::dispatch::test {

inline json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << parsed.error().display() << " in " << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// Every hand-off key with a usable value.
inline json::Value sample_handoff() {
  return parse(R"({
    "coordinateSpace": "room-frame", "roomFrameId": "room-1", "roomOriginSharedAnchorId": "anchor-1",
    "sharedAnchorId": "anchor-1", "frontWallId": "wall-1", "trackingQuality": "localized",
    "anchorQuality": "shared", "translationErrorMeters": 0.01, "rotationErrorDegrees": 0.5,
    "lastLocalizationUtc": "2026-01-01T10:00:00Z",
    "roomOriginWorldPose": {"positionMeters": [1, 2, 3], "rotationQuaternionXyzw": [0, 0, 0, 1]},
    "frontWallNormalRoomFrame": [0, 0, -1], "frontWallCenterRoomFrame": [0, 1.5, 4],
    "frontWallExtentMeters": [6, 3, 0],
    "transformCompositionOrder": "T_world_object=T_world_roomOrigin*T_roomOrigin_object"})");
}

// A scene object at (x, 0, z) with the given rotation and uniform scale.
inline json::Value scene_object(std::string id, double x = 1.0, double z = 2.0, double yaw = 0.0,
                                double scale = 1.0) {
  return json::Object{
      {"objectId", std::move(id)},
      {"displayName", "Object"},
      {"placementIntent", json::Object{{"x", x}, {"y", 0.0}, {"z", z}}},
      {"transform", json::Object{{"rotationEuler", json::Object{{"x", 0.0}, {"y", yaw}, {"z", 0.0}}},
                                 {"scale", json::Object{{"x", scale}, {"y", scale}, {"z", scale}}}}},
  };
}

inline json::Value sample_scene(std::vector<json::Value> objects = {}) {
  return json::Object{{"kind", "HalvexMRSpatialScene"},
                      {"version", 1},
                      {"objects", json::Array(std::move(objects))},
                      {"runtimeHandoff", sample_handoff()}};
}

// A graph from node and edge JSON texts (each element already written as JSON).
inline trigger_graph::TriggerGraphRevision graph_revision(const std::vector<std::string>& nodes,
                                                          const std::vector<std::string>& edges,
                                                          std::uint64_t revision = 7) {
  std::string text = R"({"schemaVersion":1,"graphId":"g","name":"Show","nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + nodes[i];
  text += R"(],"edges":[)";
  for (std::size_t i = 0; i < edges.size(); ++i) text += (i ? "," : "") + edges[i];
  text += "]}";
  auto graph = trigger_graph::read_trigger_graph(text);
  EXPECT_TRUE(graph) << graph.error().display();
  trigger_graph::TriggerGraphRevision lane;
  lane.revision = revision;
  if (graph) lane.graph = std::move(*graph);
  return lane;
}

inline std::string trigger_node(std::string id) {
  return R"({"nodeType":"trigger","id":")" + id + R"(","kind":"button","source_id":"b"})";
}

// An action on `target`; `extra` adds members such as "conflict_group".
inline std::string action_node(std::string id, std::string target, std::int64_t priority = 0,
                               bool enabled = true, std::string extra = "",
                               std::string kind = "setVisibility") {
  return R"({"nodeType":"action","id":")" + id + R"(","kind":")" + kind + R"(","target_object_id":")" +
         target +
         R"(","target":"All","states":{},"transitions":{},"properties":{"visible":true},"priority":)" +
         std::to_string(priority) + R"(,"enabled":)" + (enabled ? "true" : "false") + extra + "}";
}

inline std::string edge(std::string id, std::string from, std::string to, std::int64_t order) {
  return R"({"id":")" + id + R"(","fromNodeId":")" + from + R"(","toNodeId":")" + to + R"(","order":)" +
         std::to_string(order) + "}";
}

// A scene and the hand-off read from it, kept together: the hand-off refers to the scene, so the
// scene sits on the heap, where moving the pair leaves it in place.
struct HeldHandoff {
  std::unique_ptr<const std::optional<json::Value>> scene;
  Expected<RuntimeHandoffContext, DispatchBuildError> context;
};

inline HeldHandoff hold_handoff(std::optional<json::Value> scene, std::uint64_t scene_revision,
                                std::uint64_t input_sequence) {
  auto held = std::make_unique<const std::optional<json::Value>>(std::move(scene));
  auto context = build_runtime_handoff_context(*held, scene_revision, input_sequence);
  return HeldHandoff{std::move(held), std::move(context)};
}

}  // namespace qm::dispatch::test
