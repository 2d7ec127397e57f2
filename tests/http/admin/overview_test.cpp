// The admin overview over real HTTP: the diagnostics, registry and detail views on a fresh service
// and with content, overdue dispatches in the detail view, and every handler's own loopback refusal.

#include "http/admin/overview.hpp"

#include <gtest/gtest.h>

#include "http/authoring_server.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "registry/project_registry.hpp"
#include "support/install_registry.hpp"
#include "support/parsed_values.hpp"
#include "support/run_coroutine.hpp"

namespace qm::http {
namespace {

const text::UtcTime kNoon = *text::parse_rfc3339("2026-03-01T12:00:00Z");

// Declared order in; one button active (no tombstone time), one tombstoned.
const std::string kRegistry =
    R"({"projectUuid":"3f1c0b0e-2a5e-4b55-9a27-2c0f3a9c6d10","sourceIfx":"C:/shows/lobby.ifx",)"
    R"("sourceSha256":"5e1f","buttons":[)"
    R"({"uuid":"0b7e9c1a-5d3f-4e2a-8c6b-9f1d2e3a4b5c","nativeRef":"b1","name":"Start","displayName":"Start",)"
    R"("mode":"toggle","ordinal":0,"structuralKey":"k1","tombstoned":false,)"
    R"("firstSeenUtc":"2026-03-01T12:00:00Z","lastSeenUtc":"2026-03-01T12:00:00Z"},)"
    R"({"uuid":"1c8f0d2b-6e4a-4f3b-9d7c-0a2e3f4b5c6d","nativeRef":"b2","name":"Stop","displayName":"Stop",)"
    R"("mode":"momentary","ordinal":1,"structuralKey":"k2","tombstoned":true,)"
    R"("firstSeenUtc":"2026-03-01T12:00:00Z","lastSeenUtc":"2026-03-01T12:00:00Z",)"
    R"("tombstonedAtUtc":"2026-03-02T08:30:00Z"}]})";

class Overview : public ::testing::Test {
 protected:
  Overview()
      : state_([this] {
          app_state::AppState state = fixture_.state().clone();
          state.diagnostics =
              diagnostics::DiagnosticsLog(diagnostics::DiagnosticsLog::kHostCapacity, [] { return kNoon; });
          return state;
        }()),
        server_([this](std::uint16_t) {
          net::Router table;
          table.get("/admin/registry", admin_registry_handler(state_.clone()));
          table.get("/admin/detail", admin_detail_handler(state_.clone(), tracker_, kPort));
          table.get("/admin/diagnostics", admin_diagnostics_handler(state_.clone()));
          return table;
        }) {}

  test::Answer get(const std::string& path, std::vector<net::Header> headers = {}) {
    return test::send(server_, test::Call("GET", path, std::move(headers)));
  }

  void install_registry(std::optional<registry::ProjectRegistry> next) {
    app_state::AppState state = state_.clone();
    qm::test::install_registry(state, std::move(next));
  }

  static constexpr std::uint16_t kPort = 41234;

  test::TestState fixture_;
  app_state::AppState state_;
  test::ManualClock clock_;
  std::shared_ptr<dispatch::DispatchTrackerSlot> tracker_ =
      std::make_shared<dispatch::DispatchTrackerSlot>([clock = clock_] { return clock.now(); });
  test::AuthoringServer server_;
};

std::string pairing_json(const app_state::AppState& state) {
  return json::write_compact(qm::test::run_coroutine(state.pairing->status()).to_value());
}

domain::ButtonMapping mapping_on(std::string target_object_id, std::string uuid_suffix) {
  domain::ButtonMapping m;
  m.mapping_uuid = qm::test::uuid("00000000-0000-4000-8000-0000000000" + uuid_suffix);
  m.button_uuid = qm::test::uuid("0b7e9c1a-5d3f-4e2a-8c6b-9f1d2e3a4b5c");
  m.target_object_id = std::move(target_object_id);
  m.updated_at_utc = kNoon;
  return m;
}

TEST_F(Overview, FreshServiceShowsAnEmptyLogAndNoRegistry) {
  const test::Answer diagnostics = get("/admin/diagnostics");
  EXPECT_EQ(diagnostics.status, 200u);
  EXPECT_EQ(diagnostics.body, "[]");
  EXPECT_EQ(*diagnostics.headers.find("content-type"), "application/json");
  const test::Answer registry = get("/admin/registry");
  EXPECT_EQ(registry.status, 200u);
  EXPECT_EQ(registry.body, "null");
}

TEST_F(Overview, DiagnosticsOldestFirstWithDetailOnlyWhereGiven) {
  state_.diagnostics.append(diagnostics::DiagnosticLevel::info, "IFX refreshed",
                            json::Object{{"activeButtons", 3}, {"added", json::Array{"b1"}}});
  state_.diagnostics.append(diagnostics::DiagnosticLevel::warn, "runtime unreachable");
  state_.diagnostics.append(diagnostics::DiagnosticLevel::error, "null detail", json::Value(nullptr));
  EXPECT_EQ(get("/admin/diagnostics").body,
            R"([{"atUtc":"2026-03-01T12:00:00Z","detail":{"activeButtons":3,"added":["b1"]},"level":"info",)"
            R"("message":"IFX refreshed"},)"
            R"({"atUtc":"2026-03-01T12:00:00Z","level":"warn","message":"runtime unreachable"},)"
            R"({"atUtc":"2026-03-01T12:00:00Z","detail":null,"level":"error","message":"null detail"}])");
}

TEST_F(Overview, DiagnosticsShowAtMostTheLogsCapacity) {
  for (int n = 0; n < 501; ++n)
    state_.diagnostics.append(diagnostics::DiagnosticLevel::info, std::to_string(n));
  const json::Value shown = *json::parse(get("/admin/diagnostics").body);
  ASSERT_EQ(shown.as_array().size(), 500u);
  EXPECT_EQ(shown.as_array().front().find("message")->as_string(), "1") << "the oldest went first";
  EXPECT_EQ(shown.as_array().back().find("message")->as_string(), "500");
}

TEST_F(Overview, RegistryIsShownWithItsKeysSortedAndGoneAgainWhenCleared) {
  install_registry(*registry::ProjectRegistry::from_json(kRegistry));
  EXPECT_EQ(
      get("/admin/registry").body,
      R"({"buttons":[)"
      R"({"displayName":"Start","firstSeenUtc":"2026-03-01T12:00:00Z","lastSeenUtc":"2026-03-01T12:00:00Z",)"
      R"("mode":"toggle","name":"Start","nativeRef":"b1","ordinal":0,"structuralKey":"k1","tombstoned":false,)"
      R"("uuid":"0b7e9c1a-5d3f-4e2a-8c6b-9f1d2e3a4b5c"},)"
      R"({"displayName":"Stop","firstSeenUtc":"2026-03-01T12:00:00Z","lastSeenUtc":"2026-03-01T12:00:00Z",)"
      R"("mode":"momentary","name":"Stop","nativeRef":"b2","ordinal":1,"structuralKey":"k2","tombstoned":true,)"
      R"("tombstonedAtUtc":"2026-03-02T08:30:00Z","uuid":"1c8f0d2b-6e4a-4f3b-9d7c-0a2e3f4b5c6d"}],)"
      R"("projectUuid":"3f1c0b0e-2a5e-4b55-9a27-2c0f3a9c6d10","sourceIfx":"C:/shows/lobby.ifx",)"
      R"("sourceSha256":"5e1f"})");
  install_registry(std::nullopt);
  EXPECT_EQ(get("/admin/registry").body, "null");
}

TEST_F(Overview, FreshDetailHasEveryKeyInOrderWithEmptyListsZeroCountsAndNulls) {
  const test::Answer detail = get("/admin/detail");
  EXPECT_EQ(detail.status, 200u);
  EXPECT_EQ(detail.body,
            R"({"diagnostics":[],"health":{"ok":true,"port":41234},)"
            R"("mappings":{"draft":[],"published":[]},"registry":null,"runtime":)" +
                pairing_json(state_) +
                R"(,"runtimeDispatch":{"acked":0,"failed":0,"observed":0,"pending":0,"recent":[],)"
                R"("timedOut":0},"sceneProjectUuid":null})");
}

TEST_F(Overview, DetailMarksADispatchPastItsDeadlineAsTimedOutAndTheTrackerKeepsIt) {
  {
    auto holding = qm::test::run_coroutine(tracker_->lock.lock());
    tracker_->tracker.record_pending_dispatch("due", 4, 1, "door", "visibility");
  }
  clock_.advance(std::chrono::seconds(1));
  {
    auto holding = qm::test::run_coroutine(tracker_->lock.lock());
    tracker_->tracker.record_pending_dispatch("in-time", 4, 2, "lamp", "scale");
  }
  clock_.advance(std::chrono::seconds(4));  // "due" reaches its deadline exactly, "in-time" has 1 s left

  const json::Value shown = *json::parse(get("/admin/detail").body);
  EXPECT_EQ(
      json::write_compact(*shown.find("runtimeDispatch")),
      R"({"acked":0,"failed":0,"observed":0,"pending":1,"recent":[)"
      R"({"actionKind":"scale","attempts":1,"dispatchId":"in-time","graphRevision":4,"lastMessage":null,)"
      R"("lastObservedState":null,"lastStatus":null,"sequence":2,"status":"pending","targetObjectId":"lamp"},)"
      R"({"actionKind":"visibility","attempts":1,"dispatchId":"due","graphRevision":4,)"
      R"("lastMessage":"Tessaly did not acknowledge before the service timeout","lastObservedState":null,)"
      R"("lastStatus":"timeout","sequence":1,"status":"timedOut","targetObjectId":"door"}],"timedOut":1})");
  auto holding = qm::test::run_coroutine(tracker_->lock.lock());
  EXPECT_EQ(tracker_->tracker.find("due")->state, dispatch::DispatchState::TimedOut);
  EXPECT_EQ(tracker_->tracker.find("in-time")->state, dispatch::DispatchState::Pending);
}

TEST_F(Overview, DetailGathersMappingsSceneRegistryAndDiagnostics) {
  state_.mapping_slot->value.mappings.draft = {mapping_on("door", "01"), mapping_on("lamp", "02")};
  state_.mapping_slot->value.mappings.published = {mapping_on("door", "01")};
  state_.scene_slot->value.scene =
      json::Object{{"kind", "HalvexMRSpatialScene"}, {"projectUuid", "3f1c0b0e-2a5e-4b55-9a27-2c0f3a9c6d10"}};
  install_registry(*registry::ProjectRegistry::from_json(kRegistry));
  state_.diagnostics.append(diagnostics::DiagnosticLevel::warn, "runtime unreachable");

  const json::Value shown = *json::parse(get("/admin/detail").body);
  const json::Array& draft = shown.find("mappings")->find("draft")->as_array();
  ASSERT_EQ(draft.size(), 2u);
  EXPECT_EQ(draft[0].find("targetObjectId")->as_string(), "door");
  EXPECT_EQ(draft[1].find("targetObjectId")->as_string(), "lamp");
  EXPECT_EQ(draft[0].find("conflictGroup")->kind(), json::Value::Kind::Null) << "absent values are null";
  EXPECT_EQ(shown.find("mappings")->find("published")->as_array().size(), 1u);
  EXPECT_EQ(shown.find("sceneProjectUuid")->as_string(), "3f1c0b0e-2a5e-4b55-9a27-2c0f3a9c6d10");
  EXPECT_EQ(json::write_compact(*shown.find("registry")), get("/admin/registry").body);
  EXPECT_EQ(json::write_compact(*shown.find("diagnostics")), get("/admin/diagnostics").body);
  EXPECT_EQ(shown.find("diagnostics")->as_array().size(), 1u);
}

struct SceneCase {
  const char* name;
  std::optional<std::string> scene;  // JSON text; none: no scene at all
  json::Value shown;
};

class SceneProjectUuid : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SceneProjectUuid, IsTheTopLevelTextOrNull) {
  std::optional<json::Value> scene;
  if (GetParam().scene) scene = *json::parse(*GetParam().scene);
  EXPECT_EQ(scene_project_uuid_value(scene), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, SceneProjectUuid,
                         ::testing::Values(SceneCase{"Text", R"({"projectUuid":"p-1","objects":[]})", "p-1"},
                                           SceneCase{"EmptyText", R"({"projectUuid":""})", ""},
                                           SceneCase{"Number", R"({"projectUuid":7})", nullptr},
                                           SceneCase{"Null", R"({"projectUuid":null})", nullptr},
                                           SceneCase{"Absent", R"({"objects":[]})", nullptr},
                                           SceneCase{"OnlyNested", R"({"scene":{"projectUuid":"p-1"}})",
                                                     nullptr},
                                           SceneCase{"SceneIsAnArray", R"([{"projectUuid":"p-1"}])", nullptr},
                                           SceneCase{"SceneIsAText", R"("p-1")", nullptr},
                                           SceneCase{"NoScene", std::nullopt, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The admin gate stands in front of these in the real router; each still refuses on its own.
TEST_F(Overview, EachRefusesANonLoopbackPeerItself) {
  for (const std::string path : {"/admin/detail", "/admin/diagnostics", "/admin/registry"}) {
    const test::Answer answer = get(path, {test::kLanPeer});
    EXPECT_EQ(answer.status, 403u) << path;
    EXPECT_EQ(answer.body, R"({"error":"loopback access required"})") << path;
    EXPECT_EQ(answer.body.size(), 36u);
  }
  const test::Answer v6 =
      test::send(server_, {"GET", "/admin/registry", {{"x-test-peer", "::ffff:127.0.0.1"}}});
  EXPECT_EQ(v6.status, 403u) << "only ::1 is loopback among IPv6 peers";
}

}  // namespace
}  // namespace qm::http
