// GET and PUT /admin/scene and GET /admin/scene/objects over real HTTP through the authoring
// router: the refusal table, the revisions and events of successful saves, a failed save that
// leaves memory and file as they were, and the handlers' own loopback rule.

#include "http/admin/scene.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/admin/admin_fixture.hpp"
#include "http/admin/mappings.hpp"
#include "persistence/scene.hpp"
#include "support/run_coroutine.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using test::Answer;

// Keys deliberately out of order: the service stores and answers them sorted.
const std::string kScene =
    R"({"version":1,"kind":"HalvexMRSpatialScene","parents":{"shade":"lamp"},"objects":[)"
    R"({"objectId":"lamp","displayName":"Lamp","runtimeAssetUri":"models/lamp.glb",)"
    R"("placementIntent":{"z":3,"x":1,"y":2},"transform":{"scale":{"x":2},"rotationEuler":{"y":90}}},)"
    R"({"objectId":"shade","displayName":"Shade","uiPreset":"panel"}]})";
const std::string kSceneSorted =
    R"({"kind":"HalvexMRSpatialScene","objects":[{"displayName":"Lamp","objectId":"lamp",)"
    R"("placementIntent":{"x":1,"y":2,"z":3},"runtimeAssetUri":"models/lamp.glb",)"
    R"("transform":{"rotationEuler":{"y":90},"scale":{"x":2}}},)"
    R"({"displayName":"Shade","objectId":"shade","uiPreset":"panel"}],"parents":{"shade":"lamp"},"version":1})";
const std::string kSceneOutline =
    R"([{"id":"scene.root","parentId":null,"name":"Spatial Scene","kind":"scene","visible":true},)"
    R"({"id":"lamp","parentId":"scene.root","name":"Lamp","kind":"mesh","visible":true,)"
    R"("transform":{"x":1.0,"y":2.0,"z":3.0,"yaw":90.0,"scale":2.0},"assetUri":"models/lamp.glb"},)"
    R"({"id":"shade","parentId":"lamp","name":"Shade","kind":"hotspot","visible":true}])";

std::string scene_named(const std::string& object_id) {
  return R"({"kind":"HalvexMRSpatialScene","version":1,"objects":[{"objectId":")" + object_id +
         R"(","displayName":"Thing"}]})";
}

class SceneEndpoints : public test::AdminEndpoints {
 protected:
  persistence::StoredScene stored(const std::string& project) const {
    auto loaded = persistence::load_scene_document_blocking(folder(project) / "scene.doc");
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no file" : loaded.error().display());
    return loaded && *loaded ? std::move(**loaded) : persistence::StoredScene{};
  }
};

TEST_F(SceneEndpoints, NoSceneAnswersNullAndAnEmptyOutline) {
  const Answer scene = call("GET", "/admin/scene", "demo");
  EXPECT_EQ(scene.status, 200u);
  EXPECT_EQ(scene.body, "null");
  ASSERT_NE(scene.headers.find("content-type"), nullptr);
  EXPECT_EQ(*scene.headers.find("content-type"), "application/json");
  const Answer outline = call("GET", "/admin/scene/objects", "demo");
  EXPECT_EQ(outline.status, 200u);
  EXPECT_EQ(outline.body, "[]");
}

TEST_F(SceneEndpoints, PutsStoreSortedScenesWithRisingRevisionsAndAnnounceThem) {
  // A workspace whose scene.doc is at revision 4.
  ASSERT_TRUE(persistence::save_scene_document_blocking(folder("demo") / "scene.doc",
                                                        *json::parse(scene_named("old")), 3));

  const Answer first = call("PUT", "/admin/scene", "demo", kScene);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, kSceneOutline);
  EXPECT_EQ(events_of("scene"), std::vector<std::string>{R"({"objectCount":2,"revision":5})"});
  EXPECT_EQ(call("GET", "/admin/scene", "demo").body, kSceneSorted);
  EXPECT_EQ(call("GET", "/admin/scene/objects", "demo").body, kSceneOutline);
  EXPECT_EQ(stored("demo").revision, 5u);
  EXPECT_EQ(json::write_compact(stored("demo").scene), kSceneSorted);

  const std::string empty = R"({"kind":"HalvexMRSpatialScene","version":2,"objects":[]})";
  const Answer second = call("PUT", "/admin/scene", "demo", empty);
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.body,
            R"([{"id":"scene.root","parentId":null,"name":"Spatial Scene","kind":"scene","visible":true}])");
  EXPECT_EQ(events_of("scene"), std::vector<std::string>{R"({"objectCount":0,"revision":6})"});
  EXPECT_EQ(stored("demo").revision, 6u);
  EXPECT_EQ(call("GET", "/admin/scene", "demo").body,
            R"({"kind":"HalvexMRSpatialScene","objects":[],"version":2})");
}

struct SceneRefusal {
  std::string name;
  std::string body;
  unsigned status;
  std::string answer;  // the whole body, or its start when it ends in "..."
  bool json = true;
};

void PrintTo(const SceneRefusal& c, std::ostream* os) { *os << c.name; }

class SceneRefusals : public SceneEndpoints, public ::testing::WithParamInterface<SceneRefusal> {};

// Each refusal answers its text, stores nothing, announces nothing and leaves the scene in memory.
TEST_P(SceneRefusals, LeaveMemoryAndDiskAsTheyWere) {
  ASSERT_EQ(call("PUT", "/admin/scene", "demo", scene_named("kept")).status, 200u);
  events_of("scene");
  const std::string before = read_file(folder("demo") / "scene.doc");

  const Answer answer = call("PUT", "/admin/scene", "demo", GetParam().body, GetParam().json);
  EXPECT_EQ(answer.status, GetParam().status);
  if (GetParam().answer.ends_with("...")) {
    EXPECT_TRUE(answer.body.starts_with(GetParam().answer.substr(0, GetParam().answer.size() - 3)))
        << answer.body;
  } else {
    EXPECT_EQ(answer.body, GetParam().answer);
  }
  EXPECT_TRUE(events_of("scene").empty());
  EXPECT_EQ(read_file(folder("demo") / "scene.doc"), before);
  EXPECT_EQ(call("GET", "/admin/scene", "demo").body, json::write_compact(*json::parse(scene_named("kept"))));
}

std::string with_objects(const std::string& objects) {
  return R"({"kind":"HalvexMRSpatialScene","version":1,"objects":)" + objects + "}";
}
std::string with_version(const std::string& version) {
  return R"({"kind":"HalvexMRSpatialScene","version":)" + version + R"(,"objects":[]})";
}
std::string error(const std::string& message) { return R"({"error":")" + message + R"("})"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SceneRefusals,
    ::testing::Values(
        SceneRefusal{"Array", "[]", 400, error("scene kind must be HalvexMRSpatialScene")},
        SceneRefusal{"String", R"("scene")", 400, error("scene kind must be HalvexMRSpatialScene")},
        SceneRefusal{"OtherKind", R"({"kind":"Scene","version":1,"objects":[]})", 400,
                     error("scene kind must be HalvexMRSpatialScene")},
        SceneRefusal{"VersionZero", with_version("0"), 400,
                     error("scene version must be a positive integer")},
        SceneRefusal{"VersionOnePointZero", with_version("1.0"), 400,
                     error("scene version must be a positive integer")},
        SceneRefusal{"VersionFraction", with_version("1.5"), 400,
                     error("scene version must be a positive integer")},
        SceneRefusal{"VersionNegative", with_version("-1"), 400,
                     error("scene version must be a positive integer")},
        SceneRefusal{"VersionText", with_version(R"("1")"), 400,
                     error("scene version must be a positive integer")},
        SceneRefusal{"NoObjects", R"({"kind":"HalvexMRSpatialScene","version":1})", 400,
                     error("scene objects must be an array")},
        SceneRefusal{"ObjectsNotArray", with_objects("{}"), 400, error("scene objects must be an array")},
        SceneRefusal{"BlankObjectId", with_objects(R"([{"objectId":"  ","displayName":"A"}])"), 400,
                     error("scene object 0 has no objectId")},
        SceneRefusal{
            "DuplicateObjectId",
            with_objects(R"([{"objectId":"a","displayName":"A"},{"objectId":"a","displayName":"B"}])"), 400,
            error("scene objectId is duplicated: a")},
        SceneRefusal{
            "SecondWithoutDisplayName",
            with_objects(R"([{"objectId":"a","displayName":"A"},{"objectId":"b","displayName":" "}])"), 400,
            error("scene object 1 has no displayName")},
        SceneRefusal{"NotJson", "{", 400, "Failed to parse the request body as JSON: ..."},
        SceneRefusal{"NoJsonContentType", scene_named("x"), 415,
                     "Expected request with `Content-Type: application/json`", false}),
    [](const ::testing::TestParamInfo<SceneRefusal>& info) { return info.param.name; });

// The save fails because a file stands where the workspace folder must be created: the answer is
// 500 and memory keeps the scene of the last good save.
TEST_F(SceneEndpoints, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  ASSERT_EQ(call("PUT", "/admin/scene", "demo", scene_named("kept")).status, 200u);
  events_of("scene");
  const std::string before = read_file(folder("demo") / "scene.doc");
  // The workspace stays active while its folder moves away and a file takes its place.
  fs::rename(folder("demo"), folder("demo-moved"));
  write_file(folder("demo"), "in the way");

  const Answer failed = call("PUT", "/admin/scene", "demo", scene_named("lost"));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"document I/O failed: )")) << failed.body;
  EXPECT_TRUE(events_of("scene").empty());
  EXPECT_EQ(call("GET", "/admin/scene", "demo").body, json::write_compact(*json::parse(scene_named("kept"))));
  EXPECT_EQ(read_file(folder("demo")), "in the way");

  // Once the folder is back the next save follows the kept revision.
  fs::remove(folder("demo"));
  fs::rename(folder("demo-moved"), folder("demo"));
  EXPECT_EQ(read_file(folder("demo") / "scene.doc"), before);
  ASSERT_EQ(call("PUT", "/admin/scene", "demo", scene_named("next")).status, 200u);
  EXPECT_EQ(stored("demo").revision, 2u);
}

TEST_F(SceneEndpoints, RequestWithoutProjectIsRefusedByTheGate) {
  const Answer answer = call("PUT", "/admin/scene", "", scene_named("x"));
  EXPECT_EQ(answer.status, 409u);
  EXPECT_TRUE(answer.body.starts_with(R"({"error":"workspaceIdentityRequired")")) << answer.body;
  EXPECT_FALSE(fs::exists(state_.config->data_dir / "workspaces"));
}

// Behind the admin gate a non-local peer never reaches a handler; each handler still refuses one
// itself, an IPv4-mapped loopback address included, before it reads or changes anything.
TEST_F(SceneEndpoints, HandlersRefuseNonLocalPeers) {
  using Handler = boost::asio::awaitable<net::Response> (*)(app_state::AppState&, const net::Request&);
  struct Route {
    std::string name;
    Handler handler;
    net::Method method;
    std::string body;
  };
  const std::string transform = R"({"x":1,"y":2,"z":3})";
  const std::vector<Route> routes{
      {"get scene", &get_admin_scene, net::Method::Get, ""},
      {"get objects", &get_admin_scene_objects, net::Method::Get, ""},
      {"put scene", &put_admin_scene, net::Method::Put, scene_named("x")},
      {"patch transform", &patch_admin_scene_object_transform, net::Method::Patch, transform},
      {"get draft", &get_admin_mappings_draft, net::Method::Get, ""},
      {"get published", &get_admin_mappings_published, net::Method::Get, ""},
      {"put draft", &put_admin_mappings_draft, net::Method::Put, "[]"},
      {"publish", &post_admin_publish, net::Method::Post, ""},
  };
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  for (const net::PeerAddress& peer :
       {net::PeerAddress::v4({192, 168, 1, 20}, 5000), net::PeerAddress::v6(mapped, 5000)}) {
    for (const Route& route : routes) {
      net::Request req;
      req.method = route.method;
      req.path = req.target = "/admin/any";
      req.headers.set("content-type", "application/json");
      req.headers.set("x-quillmere-project-id", "demo");
      req.body = route.body;
      req.peer = peer;
      req.params.push_back({"object_id", "x"});
      app_state::AppState state = state_.clone();
      const net::Response answer = qm::test::run_coroutine(route.handler(state, req));
      EXPECT_EQ(answer.status, 403u) << route.name;
      EXPECT_EQ(answer.body, R"({"error":"loopback access required"})") << route.name;
    }
  }
  EXPECT_FALSE(fs::exists(state_.config->data_dir / "workspaces"));
  EXPECT_TRUE(events_of("workspace").empty());
}

}  // namespace
}  // namespace qm::http
