#pragma once
// The demo show that the press tests share: one workspace whose published graph lights a lamp.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/reader.hpp"
#include "persistence/document.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/store.hpp"
#include "workspace/paths.hpp"

namespace qm::test {

// Writes the workspace "demo-show" under `data_dir`: a scene with a lamp and its room-frame hand-off,
// and a published graph (revision 3) that lights the lamp when `button` is pressed.
inline void write_show_workspace(const std::filesystem::path& data_dir, const text::Uuid& button) {
  const auto paths = workspace::workspace_paths(data_dir, "demo-show");
  auto scene = json::parse(R"({"kind":"HalvexMRSpatialScene","version":1,"objects":[
      {"objectId":"lamp","displayName":"Lamp","assetUri":"https://cdn.example/lamp.glb",
       "placementIntent":{"x":1,"y":0,"z":2},
       "transform":{"rotationEuler":{"x":0,"y":90,"z":0},"scale":{"x":1,"y":1,"z":1}}}],
    "runtimeHandoff":{"coordinateSpace":"room-frame","roomFrameId":"room-1","roomOriginSharedAnchorId":"a-1",
      "sharedAnchorId":"a-1","frontWallId":"wall-1","trackingQuality":"localized","anchorQuality":"shared",
      "translationErrorMeters":0,"rotationErrorDegrees":0,"lastLocalizationUtc":"2026-01-01T10:00:00Z",
      "roomOriginWorldPose":{"positionMeters":[0,0,0],"rotationQuaternionXyzw":[0,0,0,1]},
      "frontWallNormalRoomFrame":[0,0,-1],"frontWallCenterRoomFrame":[0,1,3],"frontWallExtentMeters":[4,3,0],
      "transformCompositionOrder":"T_world_object=T_world_roomOrigin*T_roomOrigin_object"}})");
  ASSERT_TRUE(scene);
  ASSERT_TRUE(persistence::save_document_blocking(paths.scene, "quillmere.scene.v1", 0, *scene));

  auto graph = trigger_graph::read_trigger_graph(
      R"({"schemaVersion":1,"graphId":"g","name":"Show","nodes":[)"
      R"({"nodeType":"trigger","id":"t","kind":"button","source_id":")" +
      button.to_string() +
      R"("},{"nodeType":"action","id":"action.lamp","kind":"setVisibility","target_object_id":"lamp",)"
      R"("target":"Master","states":{},"transitions":{},"properties":{"visible":true},"priority":0,"enabled":true}],)"
      R"("edges":[{"id":"e","fromNodeId":"t","toNodeId":"action.lamp","order":0}]})");
  ASSERT_TRUE(graph) << graph.error().display();
  trigger_graph::TriggerGraphDocument document;
  document.published = trigger_graph::TriggerGraphRevision{3, text::UtcTime::now(), *graph};
  document.draft = document.published;
  const std::string bytes = persistence::write_envelope(
      {std::string(trigger_graph::kTriggerGraphStateKind), 3, text::UtcTime::now(),
       trigger_graph::trigger_graph_document_checksum(document)},
      [&](json::Writer& w) { trigger_graph::write_trigger_graph_document_data(w, document); });
  ASSERT_TRUE(persistence::write_document_bytes(paths.trigger_graph, bytes));
}

}  // namespace qm::test
