// PATCH /admin/scene/objects/{object_id}/transform over real HTTP against the fake headset
// runtime: the actions sent for each kind of edit, what is stored and announced, the failures that
// store nothing, a silent runtime ended by the deadline while a reader waits, and two projects
// whose requests interleave with a slow edit.

#include "http/admin/scene_transform.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/admin/admin_fixture.hpp"
#include "persistence/mappings.hpp"
#include "persistence/scene.hpp"
#include "support/fake_runtime.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using qm::test::FakeRuntime;
using qm::test::ScriptedAnswer;
using test::Answer;

const std::string kLampPath = "/admin/scene/objects/lamp/transform";

// The lamp keeps keys the edit must carry along, and angles and a scale the edit may leave.
std::string scene_with_lamp(const std::string& display_name = "Lamp") {
  return R"({"kind":"HalvexMRSpatialScene","version":1,"objects":[)"
         R"({"objectId":"lamp","displayName":")" +
         display_name +
         R"(","placementIntent":{"mode":"anchor","keep":true,"x":0,"y":0,"z":0},)"
         R"("transform":{"coordinateSpace":"world","rotationEuler":{"x":5,"y":6,"z":7},"scale":{"x":1,"y":1,"z":1}}},)"
         R"({"objectId":"ghost-free","displayName":"Other"}]})";
}

runtime_pairing::RuntimePairingState paired(const std::string& runtime_url) {
  runtime_pairing::RuntimePairingState pairing;
  pairing.runtime_url = runtime_url;
  pairing.master_headset = "hs-1";
  pairing.controller_id = "controller-7";
  pairing.trust_token = "token-9";
  return pairing;
}

std::string move_action(const std::string& x, const std::string& y, const std::string& z) {
  return R"({"action":"move_room_frame","coordinateSpace":"room-frame","duration":0,"masterHeadset":"hs-1",)"
         R"("objectName":"lamp","x":)" +
         x + R"(,"y":)" + y + R"(,"z":)" + z + "}";
}
std::string rotate_action(const std::string& x, const std::string& y, const std::string& z) {
  return R"({"action":"rotate","duration":0,"masterHeadset":"hs-1","objectName":"lamp","x":)" + x +
         R"(,"y":)" + y + R"(,"z":)" + z + "}";
}
std::string scale_action(const std::string& factor) {
  return R"({"action":"scale","duration":0,"masterHeadset":"hs-1","objectName":"lamp","x":)" + factor +
         R"(,"y":)" + factor + R"(,"z":)" + factor + "}";
}

class TransformEndpoint : public test::AdminEndpoints {
 protected:
  // The lamp's scene stored for `project` at revision 1, with the events of that save consumed.
  void open_scene(const std::string& project = "demo", const std::string& scene = scene_with_lamp()) {
    const Answer put = call("PUT", "/admin/scene", project, scene);
    ASSERT_EQ(put.status, 200u) << put.body;
    events_of("scene");
  }
  std::string scene_file(const std::string& project = "demo") const {
    return read_file(folder(project) / "scene.doc");
  }
  persistence::StoredScene stored(const std::string& project) const {
    auto loaded = persistence::load_scene_document_blocking(folder(project) / "scene.doc");
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? std::move(**loaded) : persistence::StoredScene{};
  }
  std::vector<std::string> runtime_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : runtime_.requests()) bodies.push_back(request.body);
    return bodies;
  }

  FakeRuntime runtime_;
};

struct CommandCase {
  std::string name;
  std::string body;
  std::vector<std::string> actions;  // as the runtime received them, in order
  std::string answer;                // the node answered
  std::string stored_lamp;           // the lamp object in the stored scene
  std::string event;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class TransformCommands : public TransformEndpoint, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(TransformCommands, SendsTheActionsInOrderThenStoresAndAnnounces) {
  // Trailing slashes of the runtime URL are dropped before /api/action.
  use_pairing(paired(runtime_.base_url() + "//"));
  runtime_.answer("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  open_scene();

  const Answer answer = call("PATCH", kLampPath, "demo", GetParam().body);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, GetParam().answer);
  EXPECT_EQ(runtime_bodies(), GetParam().actions);
  for (const auto& request : runtime_.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/action");
    EXPECT_EQ(request.header("x-halvex-controller-id"), "controller-7");
    EXPECT_EQ(request.header("x-halvex-trust-token"), "token-9");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
  EXPECT_EQ(events_of("scene"), std::vector<std::string>{GetParam().event});

  const persistence::StoredScene saved = stored("demo");
  EXPECT_EQ(saved.revision, 2u);
  EXPECT_EQ(json::write_compact(saved.scene.find("objects")->as_array().at(0)), GetParam().stored_lamp);
  EXPECT_EQ(call("GET", "/admin/scene", "demo").body, json::write_compact(saved.scene));
}

const std::string kNode =
    R"({"id":"lamp","parentId":"scene.root","name":"Lamp","kind":"mesh","visible":true,)";
std::string lamp_object(const std::string& placement, const std::string& transform) {
  return R"({"displayName":"Lamp","objectId":"lamp","placementIntent":{"keep":true,"mode":"room-frame",)" +
         placement + R"(},"transform":{"coordinateSpace":"room-frame",)" + transform + "}}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformCommands,
    ::testing::Values(
        CommandCase{
            "PositionOnly",
            R"({"x":1,"y":2,"z":3})",
            {move_action("1.0", "2.0", "3.0")},
            kNode + R"("transform":{"x":1.0,"y":2.0,"z":3.0,"yaw":6.0,"pitch":5.0,"roll":7.0,"scale":1.0}})",
            lamp_object(R"("x":1.0,"y":2.0,"z":3.0)",
                        R"("rotationEuler":{"x":5,"y":6,"z":7},"scale":{"x":1,"y":1,"z":1})"),
            R"({"objectId":"lamp","revision":2,"runtimeDispatched":true,)"
            R"("transform":{"pitch":5.0,"roll":7.0,"scale":1.0,"x":1.0,"y":2.0,"yaw":6.0,"z":3.0}})"},
        CommandCase{
            "YawOnlyTurnsOnlyY",
            R"({"x":1,"y":2,"z":3,"yaw":90})",
            {move_action("1.0", "2.0", "3.0"), rotate_action("0.0", "90.0", "0.0")},
            kNode + R"("transform":{"x":1.0,"y":2.0,"z":3.0,"yaw":90.0,"pitch":5.0,"roll":7.0,"scale":1.0}})",
            lamp_object(R"("x":1.0,"y":2.0,"z":3.0)",
                        R"("rotationEuler":{"x":5,"y":90.0,"z":7},"scale":{"x":1,"y":1,"z":1})"),
            R"({"objectId":"lamp","revision":2,"runtimeDispatched":true,)"
            R"("transform":{"pitch":5.0,"roll":7.0,"scale":1.0,"x":1.0,"y":2.0,"yaw":90.0,"z":3.0}})"},
        CommandCase{
            "ScaleOnly",
            R"({"x":1,"y":2,"z":3,"scale":2})",
            {move_action("1.0", "2.0", "3.0"), scale_action("2.0")},
            kNode + R"("transform":{"x":1.0,"y":2.0,"z":3.0,"yaw":6.0,"pitch":5.0,"roll":7.0,"scale":2.0}})",
            lamp_object(R"("x":1.0,"y":2.0,"z":3.0)",
                        R"("rotationEuler":{"x":5,"y":6,"z":7},"scale":{"x":2.0,"y":2.0,"z":2.0})"),
            R"({"objectId":"lamp","revision":2,"runtimeDispatched":true,)"
            R"("transform":{"pitch":5.0,"roll":7.0,"scale":2.0,"x":1.0,"y":2.0,"yaw":6.0,"z":3.0}})"},
        CommandCase{
            "AllSevenMoveRotateScale",
            R"({"x":-1.5,"y":0,"z":2,"yaw":10,"pitch":20,"roll":30,"scale":0.5})",
            {move_action("-1.5", "0.0", "2.0"), rotate_action("20.0", "10.0", "30.0"), scale_action("0.5")},
            kNode +
                R"("transform":{"x":-1.5,"y":0.0,"z":2.0,"yaw":10.0,"pitch":20.0,"roll":30.0,"scale":0.5}})",
            lamp_object(R"("x":-1.5,"y":0.0,"z":2.0)",
                        R"("rotationEuler":{"x":20.0,"y":10.0,"z":30.0},"scale":{"x":0.5,"y":0.5,"z":0.5})"),
            R"({"objectId":"lamp","revision":2,"runtimeDispatched":true,)"
            R"("transform":{"pitch":20.0,"roll":30.0,"scale":0.5,"x":-1.5,"y":0.0,"yaw":10.0,"z":2.0}})"},
        CommandCase{
            "NullAnglesAndScaleCountAsAbsent",
            R"({"x":1,"y":2,"z":3,"yaw":null,"pitch":null,"roll":null,"scale":null,"extra":[1]})",
            {move_action("1.0", "2.0", "3.0")},
            kNode + R"("transform":{"x":1.0,"y":2.0,"z":3.0,"yaw":6.0,"pitch":5.0,"roll":7.0,"scale":1.0}})",
            lamp_object(R"("x":1.0,"y":2.0,"z":3.0)",
                        R"("rotationEuler":{"x":5,"y":6,"z":7},"scale":{"x":1,"y":1,"z":1})"),
            R"({"objectId":"lamp","revision":2,"runtimeDispatched":true,)"
            R"("transform":{"pitch":5.0,"roll":7.0,"scale":1.0,"x":1.0,"y":2.0,"yaw":6.0,"z":3.0}})"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// A TCP port on 127.0.0.1 that refuses connections: bound, never listening, held for the test.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

struct FailureCase {
  std::string name;
  std::function<runtime_pairing::RuntimePairingState(const std::string& runtime_url)> pairing;
  std::function<void(FakeRuntime&)> script;
  std::string body;
  std::string answer;  // the whole error text, or its start when it ends in "..."
  std::size_t runtime_requests;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TransformFailures : public TransformEndpoint, public ::testing::WithParamInterface<FailureCase> {};

// Every failure answers 502, stores, installs and announces nothing; what the runtime received
// before the failure stays received.
TEST_P(TransformFailures, StoreNothing) {
  RefusingPort refusing;
  const std::string url = GetParam().name == "ConnectionRefused" ? refusing.url() : runtime_.base_url();
  use_pairing(GetParam().pairing(url));
  GetParam().script(runtime_);
  open_scene();
  const std::string file = scene_file();
  const std::string scene = call("GET", "/admin/scene", "demo").body;

  const Answer answer = call("PATCH", kLampPath, "demo", GetParam().body);
  EXPECT_EQ(answer.status, 502u);
  const std::string& expected = GetParam().answer;
  auto parsed = json::parse(answer.body);
  ASSERT_TRUE(parsed && parsed->find("error") != nullptr) << answer.body;
  const std::string text = parsed->find("error")->as_string();
  if (expected.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << text;
    EXPECT_GT(text.size(), expected.size() - 3) << "the client's text is missing";
  } else {
    EXPECT_EQ(text, expected);
  }
  EXPECT_EQ(runtime_.requests().size(), GetParam().runtime_requests);
  EXPECT_EQ(scene_file(), file);
  EXPECT_EQ(call("GET", "/admin/scene", "demo").body, scene);
  EXPECT_TRUE(events_of("scene").empty());
}

const std::string kAllSeven = R"({"x":1,"y":2,"z":3,"yaw":10,"pitch":20,"roll":30,"scale":2})";
void answers_ok(FakeRuntime& runtime) {
  runtime.answer("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformFailures,
    ::testing::Values(
        FailureCase{"MasterHeadsetMissing",
                    [](const std::string& url) {
                      auto pairing = paired(url);
                      pairing.master_headset.reset();
                      return pairing;
                    },
                    answers_ok, kAllSeven, "master headset is required when runtime dispatch is enabled", 0},
        FailureCase{"TrustTokenMissing",
                    [](const std::string& url) {
                      auto pairing = paired(url);
                      pairing.trust_token.reset();
                      return pairing;
                    },
                    answers_ok, kAllSeven,
                    "controller id and trust token are required when runtime dispatch is enabled", 0},
        FailureCase{"ControllerIdMissing",
                    [](const std::string& url) {
                      auto pairing = paired(url);
                      pairing.controller_id.reset();
                      return pairing;
                    },
                    answers_ok, kAllSeven,
                    "controller id and trust token are required when runtime dispatch is enabled", 0},
        // The move took effect; the scale is never sent.
        FailureCase{"RotateAnswers500", paired,
                    [](FakeRuntime& runtime) {
                      runtime.answer_once("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
                      runtime.answer("POST", "/api/action", ScriptedAnswer::text(500, "rotate broke"));
                    },
                    kAllSeven, "runtime transform request returned 500: rotate broke", 2},
        // Not followed: the runtime sees one request only.
        FailureCase{"RedirectIsNotFollowed", paired,
                    [](FakeRuntime& runtime) {
                      ScriptedAnswer moved = ScriptedAnswer::text(307, "moved");
                      moved.headers.push_back({"Location", runtime.url("/api/elsewhere")});
                      runtime.answer("POST", "/api/action", moved);
                      runtime.answer("POST", "/api/elsewhere", ScriptedAnswer::json(200, "{}"));
                    },
                    kAllSeven, "runtime transform request returned 307: moved", 1},
        FailureCase{"OversizedAnswer", paired,
                    [](FakeRuntime& runtime) {
                      runtime.answer(
                          "POST", "/api/action",
                          ScriptedAnswer::json(200, std::string(kMaxRuntimeTransformAnswerBytes + 1, ' ')));
                    },
                    kAllSeven, "runtime transform request failed: ...", 1},
        FailureCase{"ConnectionRefused", paired, answers_ok, kAllSeven,
                    "runtime transform request failed: ...", 0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct EarlyRefusal {
  std::string name;
  std::string project;
  std::string path;
  std::string body;
  unsigned status;
  std::string answer;  // the whole body, or its start when it ends in "..."
};

void PrintTo(const EarlyRefusal& c, std::ostream* os) { *os << c.name; }

class TransformEarlyRefusals : public TransformEndpoint,
                               public ::testing::WithParamInterface<EarlyRefusal> {};

// Refused before the runtime is called: nothing is sent, stored or announced.
TEST_P(TransformEarlyRefusals, SendNothing) {
  use_pairing(paired(runtime_.base_url()));
  answers_ok(runtime_);
  open_scene();
  const std::string file = scene_file();

  const Answer answer = call("PATCH", GetParam().path, GetParam().project, GetParam().body);
  EXPECT_EQ(answer.status, GetParam().status);
  if (GetParam().answer.ends_with("...")) {
    EXPECT_TRUE(answer.body.starts_with(GetParam().answer.substr(0, GetParam().answer.size() - 3)))
        << answer.body;
  } else {
    EXPECT_EQ(answer.body, GetParam().answer);
  }
  EXPECT_TRUE(runtime_.requests().empty());
  EXPECT_EQ(scene_file(), file);
  EXPECT_TRUE(events_of("scene").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformEarlyRefusals,
    ::testing::Values(EarlyRefusal{"UnknownObject", "demo", "/admin/scene/objects/ghost/transform",
                                   R"({"x":1,"y":2,"z":3})", 400,
                                   R"({"error":"scene object was not found: ghost"})"},
                      EarlyRefusal{"NoSceneInThatProject", "empty-project", kLampPath,
                                   R"({"x":1,"y":2,"z":3})", 400,
                                   R"({"error":"Open a Quillmere scene before updating transforms"})"},
                      EarlyRefusal{"NoProjectNamed", "", kLampPath, R"({"x":1,"y":2,"z":3})", 409,
                                   R"({"error":"workspaceIdentityRequired",...)"},
                      EarlyRefusal{"PositionIncomplete", "demo", kLampPath, R"({"x":1,"y":2})", 422,
                                   "Failed to deserialize the JSON body into the target type: ..."}),
    [](const ::testing::TestParamInfo<EarlyRefusal>& info) { return info.param.name; });

TEST_F(TransformEndpoint, WithoutRuntimeSendsNothingAndEachEditRaisesTheRevisionByOne) {
  open_scene();
  const Answer first = call("PATCH", kLampPath, "demo", R"({"x":1,"y":2,"z":3})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const Answer second = call("PATCH", kLampPath, "demo", R"({"x":4,"y":5,"z":6,"roll":1})");
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(events_of("scene"),
            (std::vector<std::string>{
                R"({"objectId":"lamp","revision":2,"runtimeDispatched":false,)"
                R"("transform":{"pitch":5.0,"roll":7.0,"scale":1.0,"x":1.0,"y":2.0,"yaw":6.0,"z":3.0}})",
                R"({"objectId":"lamp","revision":3,"runtimeDispatched":false,)"
                R"("transform":{"pitch":5.0,"roll":1.0,"scale":1.0,"x":4.0,"y":5.0,"yaw":6.0,"z":6.0}})"}));
  EXPECT_EQ(stored("demo").revision, 3u);
  EXPECT_TRUE(runtime_.requests().empty());
}

// The runtime takes the move and never answers: the deadline ends the edit with 502 while the
// scene stays locked, and a reader that came meanwhile answers only after it, with the old scene.
TEST_F(TransformEndpoint, SilentRuntimeIsEndedByTheDeadlineWhileReadersWait) {
  use_pairing(paired(runtime_.base_url()), std::chrono::milliseconds(1000));
  runtime_.answer("POST", "/api/action", ScriptedAnswer::silence());
  open_scene();
  const std::string scene = call("GET", "/admin/scene", "demo").body;

  // The reader cannot answer before the edit's deadline has passed: until then the edit holds
  // the scene. (A lower bound only: how much later the answers come is not checked.)
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration read_after{};
  Answer patched;
  Answer read;
  std::thread patch([&] { patched = call("PATCH", kLampPath, "demo", R"({"x":1,"y":2,"z":3})"); });
  ASSERT_TRUE(runtime_.wait_for_requests(1, std::chrono::milliseconds(5000)));
  std::thread get([&] {
    read = call("GET", "/admin/scene", "demo");
    read_after = std::chrono::steady_clock::now() - started;
  });
  patch.join();
  get.join();

  EXPECT_EQ(patched.status, 502u);
  EXPECT_TRUE(patched.body.starts_with(R"({"error":"runtime transform request failed: )")) << patched.body;
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body, scene);
  EXPECT_GE(read_after, std::chrono::milliseconds(1000));
  EXPECT_EQ(runtime_.requests().size(), 1u);
  EXPECT_TRUE(events_of("scene").empty());
}

// While an edit of p1 waits on a slow runtime, a request of p2, a mappings save and a scene save
// of p1 come in. Whatever order they get, each project's files hold only its own data.
TEST_F(TransformEndpoint, InterleavedProjectsKeepTheirOwnFiles) {
  use_pairing(paired(runtime_.base_url()));
  ScriptedAnswer slow = ScriptedAnswer::json(200, "{}");
  slow.delay = std::chrono::milliseconds(300);
  runtime_.answer_once("POST", "/api/action", slow);
  answers_ok(runtime_);
  open_scene("p2-project", scene_with_lamp("P2 lamp"));
  open_scene("p1-project", scene_with_lamp("P1 lamp"));

  Answer patched, other, mappings, replaced;
  std::thread patch([&] { patched = call("PATCH", kLampPath, "p1-project", R"({"x":1,"y":2,"z":3})"); });
  ASSERT_TRUE(runtime_.wait_for_requests(1, std::chrono::milliseconds(5000)));
  std::thread read([&] { other = call("GET", "/admin/scene", "p2-project"); });
  std::thread draft([&] {
    mappings = call("PUT", "/admin/mappings/draft", "",
                    "[" + test::mapping_json("0f8fad5b-d9cb-469f-a165-70867728950e") + "]");
  });
  std::thread put(
      [&] { replaced = call("PUT", "/admin/scene", "p1-project", scene_with_lamp("P1 lamp again")); });
  patch.join();
  read.join();
  draft.join();
  put.join();

  ASSERT_EQ(patched.status, 200u) << patched.body;
  ASSERT_EQ(other.status, 200u) << other.body;
  ASSERT_EQ(mappings.status, 200u) << mappings.body;
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_NE(other.body.find("P2 lamp"), std::string::npos) << other.body;

  // p1: its own save, the edit and the replacement, in the order they held the scene lock.
  const persistence::StoredScene p1 = stored("p1-project");
  EXPECT_EQ(p1.revision, 3u);
  EXPECT_EQ(scene_file("p1-project").find("P2"), std::string::npos);
  // p2: its own save only.
  const persistence::StoredScene p2 = stored("p2-project");
  EXPECT_EQ(p2.revision, 1u);
  EXPECT_EQ(scene_file("p2-project").find("P1"), std::string::npos);
  EXPECT_EQ(json::write_compact(p2.scene), json::write_compact(*json::parse(scene_with_lamp("P2 lamp"))));
  // The mappings went to whichever workspace was active when they were saved, and only there.
  const bool in_p1 = fs::exists(folder("p1-project") / "mappings.doc");
  const bool in_p2 = fs::exists(folder("p2-project") / "mappings.doc");
  EXPECT_NE(in_p1, in_p2);
  auto saved = persistence::load_mappings_document_blocking(folder(in_p1 ? "p1-project" : "p2-project") /
                                                            "mappings.doc");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->mappings.draft.size(), 1u);
}

}  // namespace
}  // namespace qm::http
