// Numbers the headset runtime receives carry a sign on every exponent (1e+16, 2.5e-7), while the
// documents on disk and the scene outline keep the form their readers and checksums know (1e16).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "dispatch/dispatch_samples.hpp"
#include "dispatch/runtime_command.hpp"
#include "dispatch/runtime_preload.hpp"
#include "dispatch/runtime_transform.hpp"
#include "domain/scene.hpp"
#include "persistence/scene.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace qm::dispatch {
namespace {

using namespace std::chrono_literals;
using test::parse;

// An object far out along x and very near along z, with a huge uniform scale.
const json::Value kFarScene = test::sample_scene({test::scene_object("far", 1e16, 2.5e-7, 0.0, 3e20)});

std::string command_body() {
  trigger_graph::GraphNode::Action action;
  action.id = "action.far";
  action.kind = "setVisibility";
  action.target_object_id = "far";
  action.target = "All";
  action.properties = json::Object{{"big", 1e16}, {"small", 1e-6}};
  action.enabled = true;
  const test::HeldHandoff held = test::hold_handoff(kFarScene, 3, 40);
  EXPECT_TRUE(held.context) << held.context.error().display();
  auto command = build_runtime_action_command({"e", &action, 0, 0}, 0, 7,
                                              "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84", *held.context);
  EXPECT_TRUE(command) << command.error().display();
  return command ? command->to_json() : std::string();
}

// The spawn descriptor as the fake runtime received it.
std::string spawn_body() {
  qm::test::FakeRuntime runtime;
  runtime.answer("POST", "/api/objects/spawn", qm::test::ScriptedAnswer::json(200, "{}"));
  runtime.answer("POST", "/api/action", qm::test::ScriptedAnswer::json(200, "{}"));
  json::Value scene = kFarScene;
  scene.as_object().find("objects")->as_array()[0].as_object().insert_or_assign(
      "assetUri", "https://cdn.example/far.glb");
  runtime_pairing::RuntimePairingState pairing;
  pairing.runtime_url = runtime.base_url();
  pairing.master_headset = "hs-1";
  pairing.controller_id = "controller-7";
  pairing.trust_token = "token-7";
  const RuntimePreloadOutcome outcome =
      qm::test::run_coroutine(preload_scene_on_runtime(std::move(scene), std::move(pairing), {{}, 5s}));
  EXPECT_EQ(outcome.preloaded, 1u);
  for (const auto& request : runtime.requests()) {
    if (request.path == "/api/objects/spawn") return request.body;
  }
  return {};
}

struct WireCase {
  const char* name;
  std::function<std::string()> written;
  std::vector<std::string> fragments;
  friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class RuntimeNumberForm : public ::testing::TestWithParam<WireCase> {};

TEST_P(RuntimeNumberForm, WritesEveryExponentWithItsSign) {
  const std::string body = GetParam().written();
  for (const std::string& fragment : GetParam().fragments) {
    EXPECT_NE(body.find(fragment), std::string::npos) << fragment << " not in " << body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RuntimeNumberForm,
    ::testing::Values(WireCase{"ActionCommand",
                               command_body,
                               {R"("positionMeters":[1e+16,0.0,2.5e-7])", R"("uniformScale":3e+20)",
                                R"("parameters":{"big":1e+16,"small":1e-6})"}},
                      WireCase{"PreloadSpawnDescriptor",
                               spawn_body,
                               {R"("position":{"x":1e+16,"y":0.0,"z":2.5e-7})",
                                R"("scale":{"x":3e+20,"y":3e+20,"z":3e+20})"}},
                      WireCase{"ScaleActionBody",
                               [] { return write_scale_action_body("far", "hs-1", 3e20); },
                               {R"({"action":"scale","duration":0,"masterHeadset":"hs-1","objectName":"far",)"
                                R"("x":3e+20,"y":3e+20,"z":3e+20})"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeNumberForm, TheSceneDocumentAndItsOutlineKeepTheUnsignedForm) {
  qm::test::TempFolder folder;
  const auto path = folder.path() / "scene.doc";
  ASSERT_TRUE(persistence::save_scene_document_blocking(path, kFarScene, 0));
  std::ifstream file(path, std::ios::binary);
  std::stringstream stored;
  stored << file.rdbuf();
  EXPECT_NE(stored.str().find("1e16"), std::string::npos) << stored.str();
  EXPECT_NE(stored.str().find("3e20"), std::string::npos) << stored.str();
  EXPECT_EQ(stored.str().find("e+"), std::string::npos) << stored.str();

  const std::string outline = domain::scene_outline_to_json(domain::build_scene_outline(kFarScene));
  EXPECT_NE(outline.find(R"("x":1e16)"), std::string::npos) << outline;
  EXPECT_EQ(outline.find("e+"), std::string::npos) << outline;
}

}  // namespace
}  // namespace qm::dispatch
