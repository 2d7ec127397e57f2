// The scene preload against the fake headset runtime: which requests go out, in which order, with
// which headers and bodies, how each object's failure reads, and a runtime that never answers.

#include "dispatch/runtime_preload.hpp"

#include <gtest/gtest.h>

#include "dispatch/dispatch_samples.hpp"
#include "json/writer.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"

namespace qm::dispatch {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;
using test::parse;

runtime_pairing::RuntimePairingState paired_with(const FakeRuntime& runtime, std::string suffix = "") {
  runtime_pairing::RuntimePairingState pairing;
  pairing.runtime_url = runtime.base_url() + suffix;
  pairing.master_headset = "hs-1";
  pairing.controller_id = "controller-7";
  pairing.trust_token = "token-7";
  return pairing;
}

RuntimePreloadOutcome preload(std::optional<json::Value> scene, runtime_pairing::RuntimePairingState pairing,
                              std::chrono::milliseconds timeout = 5s) {
  return qm::test::run_coroutine(
      preload_scene_on_runtime(std::move(scene), std::move(pairing), {{}, timeout}));
}

using Failures = std::vector<std::pair<std::string, std::string>>;

const json::Value kFiveObjects = parse(R"({"kind":"HalvexMRSpatialScene","version":1,"objects":[
  {"objectId":"lamp","displayName":"Lamp","assetUri":"https://cdn.example/lamp.glb","allowLocalOnlyPreview":true,
   "bounds":[1,2],"physics":{"grabbable":true},
   "placementIntent":{"mode":"room-frame","x":1,"y":0,"z":2},
   "transform":{"rotationEuler":{"x":10,"y":20,"z":30},"scale":{"x":2,"y":2,"z":2}}},
  {"objectId":"spot","displayName":"Spot","uiPreset":"info"},
  {"objectId":"far","displayName":"Far","assetUri":"http://8.8.8.8/far.glb"},
  {"objectId":"crate","displayName":"Crate","runtimeAssetUri":"http://192.168.1.20:8788/crate.glb",
   "assetUri":"ftp://10.0.0.1/x","physics":{"grabbable":true,"dynamic":true}},
  {"objectId":"vase","displayName":"Vase","assetUri":"http://LOCALHOST/vase.glb",
   "placementIntent":{"x":0,"y":1,"z":0,"authoringWallWidthMeters":3}}]})");

TEST(RuntimePreload, SpawnsThenHidesEachObjectInOutlineOrder) {
  FakeRuntime runtime;
  runtime.answer_once("POST", "/api/objects/spawn", ScriptedAnswer::json(200, "{}"));
  runtime.answer_once("POST", "/api/objects/spawn", ScriptedAnswer::text(500, "busy"));
  runtime.answer("POST", "/api/objects/spawn", ScriptedAnswer::json(200, "{}"));
  runtime.answer_once("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  runtime.answer("POST", "/api/action", ScriptedAnswer::text(404, "gone"));

  const RuntimePreloadOutcome outcome = preload(kFiveObjects, paired_with(runtime, "//"));
  EXPECT_EQ(outcome.attempted, 5u);
  EXPECT_EQ(outcome.preloaded, 1u);
  EXPECT_EQ(outcome.failures,
            (Failures{{"spot", "scene object spot has no assetUri to preload"},
                      {"far", "assetUri must be HTTPS or local/private-LAN HTTP: http://8.8.8.8/far.glb"},
                      {"crate", "runtime preload request returned 500: busy"},
                      {"vase", "runtime preload request returned 404: gone"}}));

  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::string> paths = {"/api/objects/spawn", "/api/action", "/api/objects/spawn",
                                          "/api/objects/spawn", "/api/action"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, paths[i]);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].header("X-Halvex-Controller-Id"), "controller-7");
    EXPECT_EQ(requests[i].header("X-Halvex-Trust-Token"), "token-7");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
  }
  EXPECT_EQ(
      requests[0].body,
      R"({"allowLocalOnlyPreview":true,"assetUri":"https://cdn.example/lamp.glb","bounds":[1,2],)"
      R"("displayName":"Lamp","idempotencyKey":"lamp","kind":"mesh","masterHeadset":"hs-1","mode":"upsert",)"
      R"("objectId":"lamp","physics":{"grabbable":true,"kinematic":true,"mode":"kinematic"},)"
      R"("placementIntent":{"authoringWallWidthMeters":4.0,"mode":"room-frame",)"
      R"("wallScaleMode":"uniform-from-calibrated-front-wall-width","x":1,"y":0,"z":2},)"
      R"("transform":{"position":{"x":1.0,"y":0.0,"z":2.0},"rotationEuler":{"x":10.0,"y":20.0,"z":30.0},)"
      R"("scale":{"x":2.0,"y":2.0,"z":2.0}}})");
  EXPECT_EQ(requests[1].body, R"({"action":"hide","masterHeadset":"hs-1","objectName":"lamp"})");
  // The runtime asset key decides; a dynamic grabbable keeps its physics; no transform gives the identity.
  EXPECT_EQ(parse(requests[2].body).find("assetUri")->as_string(), "http://192.168.1.20:8788/crate.glb");
  EXPECT_EQ(json::write_compact(*parse(requests[2].body).find("physics")),
            R"({"dynamic":true,"grabbable":true})");
  EXPECT_EQ(json::write_compact(*parse(requests[2].body).find("transform")),
            R"({"position":{"x":0.0,"y":0.0,"z":0.0},"rotationEuler":{"x":0.0,"y":0.0,"z":0.0},)"
            R"("scale":{"x":1.0,"y":1.0,"z":1.0}})");
  EXPECT_EQ(json::write_compact(*parse(requests[3].body).find("placementIntent")),
            R"({"authoringWallWidthMeters":3,"wallScaleMode":"uniform-from-calibrated-front-wall-width",)"
            R"("x":0,"y":1,"z":0})");
}

TEST(RuntimePreload, RunEndsAfterOneDeadlineWhenTheRuntimeNeverAnswers) {
  FakeRuntime runtime;
  runtime.answer("POST", "/api/objects/spawn", ScriptedAnswer::silence());
  const RuntimePreloadOutcome outcome = preload(kFiveObjects, paired_with(runtime), 200ms);
  EXPECT_EQ(runtime.requests().size(), 1u);  // the first spawn only
  EXPECT_EQ(outcome.attempted, 5u);
  EXPECT_EQ(outcome.preloaded, 0u);
  ASSERT_EQ(outcome.failures.size(), 5u);
  const std::string text = outcome.failures[0].second;
  EXPECT_TRUE(text.starts_with("runtime preload request failed: ")) << text;
  for (const auto& [id, message] : outcome.failures) EXPECT_EQ(message, text) << id;
  EXPECT_EQ(outcome.failures[4].first, "vase");
}

// The runtime's error body is quoted to the operator, so what it sends cannot flood the
// diagnostics log or a log line.
TEST(RuntimePreload, RefusedBodyIsQuotedUpToFourKibibytes) {
  FakeRuntime runtime;
  runtime.answer("POST", "/api/objects/spawn", ScriptedAnswer::text(503, std::string(64 * 1024, 'x')));
  const json::Value scene =
      parse(R"({"objects":[{"objectId":"lamp","displayName":"Lamp","assetUri":"https://h/l.glb"}]})");
  const RuntimePreloadOutcome outcome = preload(scene, paired_with(runtime));
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].second, "runtime preload request returned 503: " + std::string(4096, 'x'));
}

struct PairingCase {
  std::string name;
  std::function<void(runtime_pairing::RuntimePairingState&)> change;
  std::uint64_t attempted;
  std::string message;
};

class RuntimePreloadPairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(RuntimePreloadPairing, SendsNothingWithoutACompletePairing) {
  FakeRuntime runtime;
  runtime_pairing::RuntimePairingState pairing = paired_with(runtime);
  GetParam().change(pairing);
  const RuntimePreloadOutcome outcome = preload(kFiveObjects, pairing);
  EXPECT_EQ(outcome.attempted, GetParam().attempted);
  EXPECT_EQ(outcome.preloaded, 0u);
  EXPECT_EQ(outcome.failures.size(), GetParam().attempted);
  for (const auto& failure : outcome.failures) EXPECT_EQ(failure.second, GetParam().message);
  EXPECT_EQ(runtime.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimePreloadPairing,
    ::testing::Values(PairingCase{"NoRuntimeUrl", [](auto& p) { p.runtime_url.reset(); }, 0, ""},
                      PairingCase{"NoMasterHeadset", [](auto& p) { p.master_headset.reset(); }, 5,
                                  "master headset is required when runtime preload is enabled"},
                      PairingCase{
                          "NoTrustToken", [](auto& p) { p.trust_token.reset(); }, 5,
                          "controller id and trust token are required when runtime preload is enabled"}),
    [](const auto& info) { return info.param.name; });

TEST(RuntimePreload, NoSceneAttemptsNothing) {
  FakeRuntime runtime;
  const RuntimePreloadOutcome outcome = preload(std::nullopt, paired_with(runtime));
  EXPECT_EQ(outcome.attempted, 0u);
  EXPECT_EQ(runtime.connections(), 0u);
}

struct UriCase {
  std::string uri;
  bool accepted;
};

class PreloadAssetUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(PreloadAssetUri, FollowsTheLocalNetworkRule) {
  EXPECT_EQ(validate_preload_asset_uri(GetParam().uri), GetParam().accepted) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreloadAssetUri,
    ::testing::Values(UriCase{"http://192.168.1.20:8788/a.glb", true}, UriCase{"http://8.8.8.8/a.glb", false},
                      UriCase{"ftp://10.0.0.1/a.glb", false}, UriCase{"https://models.example/a.glb", true},
                      UriCase{"http://LOCALHOST/a.glb", true}, UriCase{"http://[::1]/a", true},
                      UriCase{"http://172.32.0.1/a", false}, UriCase{"http://172.31.9.1/a", true},
                      UriCase{"http://[fe80::1]/a", true}, UriCase{"not a url", false}));

}  // namespace
}  // namespace qm::dispatch
