// The template and autosave routes over real HTTP through the authoring router: who may write, how
// the project is named, what lands on disk and in memory, what a stored file that cannot be
// loaded blocks, and writers that overlap.

#include "templates/routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state/slot_update.hpp"
#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/document_io.hpp"
#include "support/run_coroutine.hpp"
#include "support/wait_for.hpp"
#include "workspace/manager.hpp"

namespace qm::templates {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::test::Answer;
using http::test::Call;

const net::Header kJson{"content-type", "application/json"};
const std::string kRequired =
    R"({"error":"workspaceIdentityRequired","message":"Quillmere project identity is required. Open Quillmere from the Direridav bridge so the authoring URL includes projectId."})";
const std::string kInvalid =
    R"({"error":"workspaceIdentityRequired","message":"Quillmere project identity is invalid. Use 3-128 characters: letters, numbers, dot, dash, or underscore."})";
const std::string kLoopbackRequired = R"({"error":"loopback access required"})";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct StoredDocument {
  std::uint64_t revision = 0;
  std::string data;  // compact JSON
};

StoredDocument stored(const fs::path& path, std::string_view kind) {
  auto loaded = persistence::load_document_blocking<json::Value>(path, kind);
  if (!loaded || !*loaded) return {};
  return {(*loaded)->revision, json::write_compact((*loaded)->data)};
}

class TemplateRoutes : public ::testing::Test {
 protected:
  // A handler's blocking work may still be letting go of the server's io_context after its answer
  // was read; the server must not be destroyed under it. The state's pool has one thread, so a job
  // that runs after those has seen them finish.
  void TearDown() override {
    const bool drained = qm::test::run_coroutine(state_.blocking->run([] {}));
    EXPECT_TRUE(drained);
  }

  Answer send(std::string method, std::string target, std::string body,
              std::vector<net::Header> headers = {}) {
    headers.push_back(kJson);
    return http::test::send(server_,
                            Call(std::move(method), std::move(target), std::move(headers), std::move(body)));
  }
  Answer instantiate(std::string_view template_id, std::string body, std::vector<net::Header> headers = {}) {
    return send("POST", "/api/templates/" + std::string(template_id) + "/instantiate", std::move(body),
                std::move(headers));
  }
  Answer autosave(std::string body, std::vector<net::Header> headers = {}) {
    return send("POST", "/api/autosave", std::move(body), std::move(headers));
  }

  fs::path data_dir() const { return state_.config->data_dir; }
  fs::path workspace(std::string_view id) const { return data_dir() / "workspaces" / std::string(id); }
  void write_template(std::string_view file, std::string_view content) const {
    fs::create_directories(data_dir() / "templates");
    std::ofstream(data_dir() / "templates" / std::string(file), std::ios::binary) << content;
  }
  void switch_to(std::string id) {
    app_state::AppState state = state_.clone();
    auto switched = qm::test::run_coroutine(
        workspace::switch_workspace(state.workspace_slots(), {std::move(id), std::nullopt}));
    ASSERT_TRUE(switched) << switched.error().display();
  }
  app_state::SceneSlot slot() {
    app_state::AppState state = state_.clone();
    return qm::test::run_coroutine([](app_state::AppState state) -> asio::awaitable<app_state::SceneSlot> {
      auto reading = co_await state.scene_slot->lock.lock_shared();
      co_return state.scene_slot->value;
    }(std::move(state)));
  }

  http::test::TestState test_state_{};
  app_state::AppState state_ = test_state_.state().clone();
  http::test::ManualClock clock_;
  http::test::AuthoringServer server_{[this](std::uint16_t port) {
    return http::build_authoring_router(state_.clone(), {.authoring_port = port, .now = clock_.function()});
  }};
};

TEST_F(TemplateRoutes, CatalogueIsOpenToAnyPeerAndIsReadAfreshEachTime) {
  Answer first = http::test::send(server_, Call("GET", "/api/templates", {http::test::kLanPeer}));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(*first.headers.find("content-type"), "application/json");
  EXPECT_NE(first.body.find(R"("id":"starter-room")"), std::string::npos);

  write_template("lobby.json", R"({"id":"lobby","name":"Lobby"})");
  Answer second = http::test::send(server_, Call("GET", "/api/templates"));
  EXPECT_EQ(second.body,
            R"([{"id":"lobby","name":"Lobby","description":null,"objectLayouts":null,"cameraPositions":null,)"
            R"("materialPresets":null,"interactionBindings":null,"scene":null}])");
  EXPECT_EQ(http::test::send(server_, Call("POST", "/api/templates", {kJson}, "{}")).status, 405u);
}

struct AccessCase {
  const char* name;
  std::vector<net::Header> headers;
  bool refused;
};

struct WriteRoute {
  const char* name;
  std::string method;
  std::string target;
};

class WriteAccess : public TemplateRoutes,
                    public ::testing::WithParamInterface<std::tuple<WriteRoute, AccessCase>> {};

// Refused before the body is read: a body that is not even JSON still gets the 403.
TEST_P(WriteAccess, RefusesPeersOutsideLoopbackAndForeignOriginsBeforeReadingAnything) {
  const auto& [route, access] = GetParam();
  for (const std::string body : {R"({"projectId":"proj-a"})", "not json"}) {
    std::vector<net::Header> headers = access.headers;
    Answer answer = send(route.method, route.target, body, headers);
    if (access.refused) {
      EXPECT_EQ(answer.status, 403u);
      EXPECT_EQ(answer.body, kLoopbackRequired);
      EXPECT_EQ(*answer.headers.find("content-type"), "application/json");
    } else {
      EXPECT_NE(answer.status, 403u) << answer.body;
    }
  }
  EXPECT_EQ(fs::exists(data_dir() / "workspaces"), !access.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteAccess,
    ::testing::Combine(
        ::testing::Values(WriteRoute{"Autosave", "POST", "/api/autosave"},
                          WriteRoute{"Instantiate", "POST", "/api/templates/starter-room/instantiate"},
                          WriteRoute{"CustomisationsPost", "POST", "/api/templates/t/customisations"},
                          WriteRoute{"CustomisationsPut", "PUT", "/api/templates/t/customisations"}),
        ::testing::Values(AccessCase{"LanPeer", {http::test::kLanPeer}, true},
                          AccessCase{"LanPeerV6", {{"x-test-peer", "fd00::7"}}, true},
                          AccessCase{"MappedLoopback", {{"x-test-peer", "::ffff:127.0.0.1"}}, true},
                          AccessCase{"ForeignOrigin", {{"origin", "http://evil.example"}}, true},
                          AccessCase{"OriginOtherCase", {{"origin", "http://LOCALHOST:8790"}}, true},
                          AccessCase{"LoopbackNoOrigin", {}, false},
                          AccessCase{"LoopbackOtherAddress", {{"x-test-peer", "127.9.8.7"}}, false},
                          AccessCase{"LoopbackV6", {{"x-test-peer", "::1"}}, false},
                          AccessCase{"AllowedOrigin", {{"origin", "http://127.0.0.1:8765"}}, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

struct IdentityCase {
  const char* name;
  std::vector<net::Header> headers;
  std::string body;
  unsigned status;
  std::string expected;  // the answer's workspace object, or the whole 409 body
};

class InstantiateIdentity : public TemplateRoutes, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(InstantiateIdentity, ResolvesTheProjectFromHeadersElseTheBody) {
  const IdentityCase& c = GetParam();
  Answer answer = instantiate("starter-room", c.body, c.headers);
  ASSERT_EQ(answer.status, c.status) << answer.body;
  if (c.status != 200) {
    EXPECT_EQ(answer.body, c.expected);
    EXPECT_FALSE(fs::exists(data_dir() / "workspaces"));
    return;
  }
  auto parsed = json::parse(answer.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::write_compact(*parsed->find("workspace")), c.expected);
}

const std::string k129(129, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, InstantiateIdentity,
    ::testing::Values(
        IdentityCase{"HeaderWinsOverBody",
                     {{"x-quillmere-project-id", "hdr-proj"}},
                     R"({"projectId":"body-proj","projectName":"Body"})",
                     200,
                     R"({"projectId":"hdr-proj","projectName":null})"},
        IdentityCase{"HeaderName",
                     {{"x-quillmere-project-id", "hdr-proj"}, {"x-quillmere-project-name", " Hall "}},
                     "{}",
                     200,
                     R"({"projectId":"hdr-proj","projectName":"Hall"})"},
        // The header still decides when its id fails the rule (HTTP strips a header value's surrounding
        // white space, so a header of spaces only arrives empty and counts as absent).
        IdentityCase{"InvalidHeaderWinsOverValidBody",
                     {{"x-quillmere-project-id", "hdr proj"}},
                     R"({"projectId":"body-proj"})",
                     409,
                     kInvalid},
        IdentityCase{"HeaderWithHighByteIsAbsent",
                     {{"x-quillmere-project-id", "caf\xC3\xA9"}},
                     R"({"projectId":"body-proj"})",
                     200,
                     R"({"projectId":"body-proj","projectName":null})"},
        IdentityCase{"NameHeaderAloneIgnored",
                     {{"x-quillmere-project-name", "Header"}},
                     R"({"projectId":"body-proj","projectName":"Body"})",
                     200,
                     R"({"projectId":"body-proj","projectName":"Body"})"},
        IdentityCase{"Trimmed",
                     {},
                     R"({"projectId":"  proj-a \t","projectName":"  Name  "})",
                     200,
                     R"({"projectId":"proj-a","projectName":"Name"})"},
        IdentityCase{"BlankNameIsNull",
                     {},
                     R"({"projectId":"proj-a","projectName":"   "})",
                     200,
                     R"({"projectId":"proj-a","projectName":null})"},
        IdentityCase{"TwoCharacters", {}, R"({"projectId":"ab"})", 409, kInvalid},
        IdentityCase{"TooLong", {}, R"({"projectId":")" + k129 + R"("})", 409, kInvalid},
        IdentityCase{"Slash", {}, R"({"projectId":"a/b/c"})", 409, kInvalid},
        IdentityCase{"NoIdentity", {}, R"({"customisations":{}})", 409, kRequired},
        IdentityCase{
            "NestedWorkspaceNotConsulted", {}, R"({"workspace":{"projectId":"proj-a"}})", 409, kRequired},
        IdentityCase{"NullProjectId", {}, R"({"projectId":null})", 409, kRequired}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::vector<net::Header> headers;  // replaces the JSON content type when given
  std::string body;
  unsigned status;
};

class InstantiateBodyRefusal : public TemplateRoutes, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InstantiateBodyRefusal, IsAnsweredByTheBodyReaderWithNothingWritten) {
  const RefusalCase& c = GetParam();
  Answer answer = http::test::send(server_, Call("POST", "/api/templates/starter-room/instantiate",
                                                 c.headers.empty() ? std::vector{kJson} : c.headers, c.body));
  EXPECT_EQ(answer.status, c.status) << answer.body;
  EXPECT_FALSE(fs::exists(data_dir() / "workspaces"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstantiateBodyRefusal,
    ::testing::Values(
        RefusalCase{"NotJson", {}, "{", 400},
        RefusalCase{"WrongContentType", {{"content-type", "text/plain"}}, R"({"projectId":"proj-a"})", 415},
        RefusalCase{"NumericProjectId", {}, R"({"projectId":5})", 422},
        RefusalCase{"RepeatedMember", {}, R"({"projectId":"proj-a","projectId":"proj-b"})", 422},
        RefusalCase{"Text", {}, R"("proj-a")", 422}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemplateRoutes, UnknownTemplateIs404EchoingTheIdAndCaseCounts) {
  Answer answer = instantiate("Starter-Room", R"({"projectId":"proj-a"})");
  EXPECT_EQ(answer.status, 404u);
  EXPECT_EQ(answer.body, R"({"error":"templateNotFound","templateId":"Starter-Room"})");
  Answer spaced = instantiate("no%20such", R"({"projectId":"proj-a"})");
  EXPECT_EQ(spaced.body, R"({"error":"templateNotFound","templateId":"no such"})");
  EXPECT_FALSE(fs::exists(data_dir() / "workspaces"));
}

TEST_F(TemplateRoutes, InvalidTemplateSceneIs400WithNothingWritten) {
  write_template(
      "bad.json",
      R"({"id":"bad","name":"Bad","scene":{"kind":"HalvexMRSpatialScene","version":0,"objects":[]}})");
  write_template("dup.json",
                 R"({"id":"dup","name":"Dup","objectLayouts":[{"objectId":"template.object.1"},{}]})");
  Answer bad = instantiate("bad", R"({"projectId":"proj-a"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body,
            R"({"error":"invalidTemplateScene","message":"scene version must be a positive integer"})");
  Answer dup = instantiate("dup", R"({"projectId":"proj-a"})");
  EXPECT_EQ(
      dup.body,
      R"({"error":"invalidTemplateScene","message":"scene objectId is duplicated: template.object.1"})");
  EXPECT_FALSE(fs::exists(data_dir() / "workspaces"));
}

TEST_F(TemplateRoutes, NewWorkspaceHoldsSceneAndAutosaveAtRevisionOneAndRepeatsRaiseBoth) {
  write_template("two.json",
                 R"({"id":"two","name":"Two","objectLayouts":[{},{"objectId":"lamp","name":"Lamp"}]})");
  Answer first =
      instantiate("two", R"({"projectId":"proj-a","projectName":"A","customisations":{"tint":"red"}})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body,
            R"({"autosaveRevision":1,"objectCount":2,"ok":true,"sceneRevision":1,"templateId":"two",)"
            R"("workspace":{"projectId":"proj-a","projectName":"A"}})");
  EXPECT_EQ(entries(workspace("proj-a")), (std::vector<std::string>{"scene.doc", "workspace-autosave.doc"}));

  const StoredDocument scene = stored(workspace("proj-a") / "scene.doc", "quillmere.scene.v1");
  EXPECT_EQ(scene.revision, 1u);
  const StoredDocument autosaved =
      stored(workspace("proj-a") / "workspace-autosave.doc", "quillmere.workspace-autosave.v1");
  EXPECT_EQ(autosaved.revision, 1u);
  EXPECT_EQ(autosaved.data, R"({"customisations":{"tint":"red"},"scene":)" + scene.data +
                                R"(,"source":"templateInstantiate","templateId":"two",)"
                                R"("workspace":{"projectId":"proj-a","projectName":"A"}})");

  // A template's own scene is stored as it stands, its projectUuid included.
  write_template(
      "own.json",
      R"({"id":"own","name":"Own","objectLayouts":[{}],)"
      R"("scene":{"kind":"HalvexMRSpatialScene","objects":[],"projectUuid":"elsewhere","version":1}})");
  Answer second = instantiate("own", R"({"projectId":"proj-a"})");
  EXPECT_EQ(second.body,
            R"({"autosaveRevision":2,"objectCount":0,"ok":true,"sceneRevision":2,"templateId":"own",)"
            R"("workspace":{"projectId":"proj-a","projectName":null}})");
  EXPECT_EQ(
      stored(workspace("proj-a") / "workspace-autosave.doc", "quillmere.workspace-autosave.v1").data,
      R"({"customisations":null,"scene":{"kind":"HalvexMRSpatialScene","objects":[],"projectUuid":"elsewhere",)"
      R"("version":1},"source":"templateInstantiate","templateId":"own",)"
      R"("workspace":{"projectId":"proj-a","projectName":null}})");
}

TEST_F(TemplateRoutes, CorruptSceneDocumentIsReplacedAtRevisionOne) {
  fs::create_directories(workspace("proj-a"));
  std::ofstream(workspace("proj-a") / "scene.doc") << R"({"kind":"quillmere.scene.v1","revision":9)";
  Answer answer = instantiate("starter-room", R"({"projectId":"proj-a"})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_NE(answer.body.find(R"("sceneRevision":1)"), std::string::npos);
  EXPECT_EQ(stored(workspace("proj-a") / "scene.doc", "quillmere.scene.v1").revision, 1u);
}

TEST_F(TemplateRoutes, UnreadableSceneDocumentIs500AndNothingIsWritten) {
  fs::create_directories(workspace("proj-a"));
  ASSERT_EQ(::mkfifo((workspace("proj-a") / "scene.doc").c_str(), 0600), 0);
  Answer answer = instantiate("starter-room", R"({"projectId":"proj-a"})");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"templateInstantiateFailed"})");
  EXPECT_EQ(entries(workspace("proj-a")), std::vector<std::string>{"scene.doc"});
  EXPECT_TRUE(fs::is_fifo(workspace("proj-a") / "scene.doc"));
}

TEST_F(TemplateRoutes, SceneSaveFailureIs500AndTheOldSceneStays) {
  switch_to("proj-a");
  ASSERT_EQ(instantiate("starter-room", R"({"projectId":"proj-a"})").status, 200u);
  const std::string before = read_all(workspace("proj-a") / "scene.doc");
  // The write's temporary folder beside scene.doc cannot be made when the workspace folder is a
  // file's name away: a file stands where the next project's folder would be.
  std::ofstream(data_dir() / "workspaces" / "proj-b") << "a file, not a folder";
  Answer answer = instantiate("starter-room", R"({"projectId":"proj-b"})");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"templateInstantiateFailed"})");
  EXPECT_EQ(read_all(workspace("proj-a") / "scene.doc"), before);
  EXPECT_EQ(slot().revision, 1u);
}

TEST_F(TemplateRoutes, AutosaveFailureAfterTheSceneSaveIs500AndMemoryHoldsTheNewScene) {
  switch_to("proj-a");
  write_template("one.json",
                 R"({"id":"one","name":"One","objectLayouts":[{"objectId":"lamp","name":"Lamp"}]})");
  fs::create_directories(workspace("proj-a"));
  const std::string corrupt = R"({"kind":"quillmere.workspace-autosave.v1","revision":3,"updatedAtUtc":)"
                              R"("2026-01-01T00:00:00Z","sha256":"00","data":{}})";
  std::ofstream(workspace("proj-a") / "workspace-autosave.doc") << corrupt;

  Answer answer = instantiate("one", R"({"projectId":"proj-a"})");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"templateAutosaveFailed"})");
  EXPECT_EQ(read_all(workspace("proj-a") / "workspace-autosave.doc"), corrupt);

  const StoredDocument scene = stored(workspace("proj-a") / "scene.doc", "quillmere.scene.v1");
  EXPECT_EQ(scene.revision, 1u);
  const app_state::SceneSlot in_memory = slot();
  ASSERT_TRUE(in_memory.scene);
  EXPECT_EQ(in_memory.revision, 1u);
  EXPECT_EQ(json::write_compact(*in_memory.scene), scene.data);
}

TEST_F(TemplateRoutes, InstantiatingAnotherProjectLeavesTheActiveSceneInMemory) {
  switch_to("proj-a");
  ASSERT_EQ(instantiate("starter-room", R"({"projectId":"proj-a"})").status, 200u);
  const app_state::SceneSlot before = slot();
  write_template("one.json", R"({"id":"one","name":"One","objectLayouts":[{}]})");
  ASSERT_EQ(instantiate("one", R"({"projectId":"proj-b"})").status, 200u);
  const app_state::SceneSlot after = slot();
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(after.scene, before.scene);
  EXPECT_EQ(stored(workspace("proj-b") / "scene.doc", "quillmere.scene.v1").revision, 1u);
}

void expect_memory_equals_disk(const app_state::SceneSlot& slot, const fs::path& scene_path) {
  const StoredDocument disk = stored(scene_path, "quillmere.scene.v1");
  EXPECT_EQ(slot.revision, disk.revision);
  ASSERT_TRUE(slot.scene);
  EXPECT_EQ(json::write_compact(*slot.scene), disk.data);
}

// Each round leaves proj-a, then instantiates into it while a switch back to it runs: whichever
// comes first, the switch must never install a scene.doc that the instantiation then replaces.
TEST_F(TemplateRoutes, InstantiationRacingASwitchToTheSameProjectLeavesMemoryEqualToDisk) {
  write_template("one.json", R"({"id":"one","name":"One","objectLayouts":[{}]})");
  for (int round = 0; round < 12; ++round) {
    switch_to("proj-other");
    std::thread instantiating([&] {
      Answer answer = instantiate("one", R"({"projectId":"proj-a"})");
      EXPECT_EQ(answer.status, 200u) << answer.body;
    });
    switch_to("proj-a");
    instantiating.join();
    expect_memory_equals_disk(slot(), workspace("proj-a") / "scene.doc");
  }
  EXPECT_EQ(slot().revision, 12u);
}

// The same race, ordered: the instantiation is made to wait for the scene slot, and a switch to
// its project starts meanwhile. The instantiation must hold the workspace while it waits, so the
// switch loads scene.doc only after the new scene is on disk.
TEST_F(TemplateRoutes, SwitchStartedWhileAnInstantiationWaitsLoadsTheNewScene) {
  switch_to("proj-other");
  ASSERT_EQ(instantiate("starter-room", R"({"projectId":"proj-a"})").status, 200u);
  write_template("one.json", R"({"id":"one","name":"One","objectLayouts":[{}]})");

  std::optional<async::AsyncSharedMutex::Guard> scene_held = state_.scene_slot->lock.try_lock();
  ASSERT_TRUE(scene_held);
  std::thread instantiating([&] { EXPECT_EQ(instantiate("one", R"({"projectId":"proj-a"})").status, 200u); });
  const bool workspace_held =
      qm::test::wait_for([&] { return !state_.workspace_gate->try_lock().has_value(); });
  EXPECT_TRUE(workspace_held) << "the waiting instantiation does not hold the workspace";
  std::thread switching([&] { switch_to("proj-a"); });
  scene_held.reset();
  instantiating.join();
  switching.join();

  const app_state::SceneSlot in_memory = slot();
  expect_memory_equals_disk(in_memory, workspace("proj-a") / "scene.doc");
  EXPECT_EQ(in_memory.revision, 2u);
}

// A stand-in for the scene PUT: it holds the active workspace and saves through the slot, as every
// scene writer must. Interleaved with instantiations, no revision may be lost or reused.
TEST_F(TemplateRoutes, InstantiationRacingSceneSavesLeavesMemoryEqualToDisk) {
  switch_to("proj-a");
  constexpr int kEach = 10;
  std::thread saving([&] {
    for (int i = 0; i < kEach; ++i) {
      app_state::AppState state = state_.clone();
      qm::test::run_coroutine([](app_state::AppState state, int i) -> asio::awaitable<bool> {
        auto lease = co_await workspace::hold_active_workspace(state.workspace_slots());
        if (!lease) co_return false;
        const fs::path path = lease->paths().scene;
        auto updated = co_await app_state::update_slot(
            *state.scene_slot,
            [&](const app_state::SceneSlot& current)
                -> asio::awaitable<Expected<app_state::SceneSlot, std::string>> {
              json::Value next = json::Object{
                  {"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", json::Array{}}, {"mark", i}};
              auto saved =
                  co_await persistence::save_scene_document(*state.blocking, path, next, current.revision);
              if (!saved) co_return Unexpected(saved.error().display());
              co_return app_state::SceneSlot{std::move(next), *saved};
            });
        co_return static_cast<bool>(updated);
      }(std::move(state), i));
    }
  });
  for (int i = 0; i < kEach; ++i) {
    Answer answer = instantiate("starter-room", R"({"projectId":"proj-a"})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
  }
  saving.join();
  const app_state::SceneSlot in_memory = slot();
  expect_memory_equals_disk(in_memory, workspace("proj-a") / "scene.doc");
  EXPECT_EQ(in_memory.revision, static_cast<std::uint64_t>(2 * kEach));
}

// ---- side documents ----------------------------------------------------------------------------

TEST_F(TemplateRoutes, AutosaveOfOnlyAnIdentityStoresEveryDefault) {
  Answer answer = autosave(R"({"projectId":"proj-a"})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"ok":true,"revision":1,"saved":["customisations","scene","mappings","templateId"],)"
            R"("workspace":{"projectId":"proj-a","projectName":null}})");
  EXPECT_EQ(stored(workspace("proj-a") / "workspace-autosave.doc", "quillmere.workspace-autosave.v1").data,
            R"({"customisations":{},"mappings":null,"scene":null,"source":"autosave","templateId":null,)"
            R"("workspace":{"projectId":"proj-a","projectName":null}})");
  EXPECT_EQ(entries(workspace("proj-a")), std::vector<std::string>{"workspace-autosave.doc"});
}

TEST_F(TemplateRoutes, AutosaveStoresWhatWasPostedUnvalidatedAndTouchesNoOtherDocument) {
  switch_to("proj-a");
  const std::string body =
      R"({"projectId":"proj-a","customisations":null,"scene":{"kind":"nope"},"mappings":[1],"templateId":7,"other":1})";
  ASSERT_EQ(autosave(body).status, 200u);
  EXPECT_EQ(
      stored(workspace("proj-a") / "workspace-autosave.doc", "quillmere.workspace-autosave.v1").data,
      R"({"customisations":null,"mappings":[1],"scene":{"kind":"nope"},"source":"autosave","templateId":7,)"
      R"("workspace":{"projectId":"proj-a","projectName":null}})");
  EXPECT_FALSE(slot().scene);
  EXPECT_EQ(entries(workspace("proj-a")), std::vector<std::string>{"workspace-autosave.doc"});
}

class AutosaveIdentity : public TemplateRoutes, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(AutosaveIdentity, ResolvesTheProjectFromHeadersBodyOrNestedWorkspace) {
  const IdentityCase& c = GetParam();
  Answer answer = autosave(c.body, c.headers);
  ASSERT_EQ(answer.status, c.status) << answer.body;
  if (c.status != 200) {
    EXPECT_EQ(answer.body, c.expected);
    return;
  }
  auto parsed = json::parse(answer.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::write_compact(*parsed->find("workspace")), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutosaveIdentity,
    ::testing::Values(IdentityCase{"Nested",
                                   {},
                                   R"({"workspace":{"projectId":"nest-proj","projectName":"Nest"}})",
                                   200,
                                   R"({"projectId":"nest-proj","projectName":"Nest"})"},
                      IdentityCase{"TopLevelWinsOverNested",
                                   {},
                                   R"({"projectId":"top-proj","workspace":{"projectId":"nest-proj"}})",
                                   200,
                                   R"({"projectId":"top-proj","projectName":null})"},
                      IdentityCase{"HeadersWinOverBody",
                                   {{"x-quillmere-project-id", "hdr-proj"}},
                                   R"({"projectId":"top-proj","projectName":"Body"})",
                                   200,
                                   R"({"projectId":"hdr-proj","projectName":null})"},
                      IdentityCase{"NameHeaderAloneIgnored",
                                   {{"x-quillmere-project-name", "Header"}},
                                   R"({"projectId":"top-proj","projectName":"Body"})",
                                   200,
                                   R"({"projectId":"top-proj","projectName":"Body"})"},
                      IdentityCase{"ArrayBody", {}, R"([{"projectId":"top-proj"}])", 409, kRequired},
                      IdentityCase{"ArrayBodyWithHeaders",
                                   {{"x-quillmere-project-id", "hdr-proj"}},
                                   "[1]",
                                   200,
                                   R"({"projectId":"hdr-proj","projectName":null})"},
                      IdentityCase{"Invalid", {}, R"({"projectId":"no way"})", 409, kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemplateRoutes, AutosaveAndInstantiationShareOneRevisionCount) {
  EXPECT_NE(autosave(R"({"projectId":"proj-a"})").body.find(R"("revision":1)"), std::string::npos);
  EXPECT_NE(autosave(R"({"projectId":"proj-a"})").body.find(R"("revision":2)"), std::string::npos);
  EXPECT_NE(instantiate("starter-room", R"({"projectId":"proj-a"})").body.find(R"("autosaveRevision":3)"),
            std::string::npos);
  EXPECT_NE(autosave(R"({"projectId":"proj-a"})").body.find(R"("revision":4)"), std::string::npos);
}

TEST_F(TemplateRoutes, ParallelAutosavesGetDistinctRevisions) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::mutex revisions_mutex;
  std::set<std::string> answers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Answer answer = autosave(R"({"projectId":"proj-a","scene":)" + std::to_string(i) + "}");
      std::lock_guard<std::mutex> hold(revisions_mutex);
      auto parsed = json::parse(answer.body);
      answers.insert(parsed && parsed->find("revision") ? json::write_compact(*parsed->find("revision"))
                                                        : answer.body);
    });
  }
  for (auto& writer : writers) writer.join();
  std::set<std::string> expected;
  for (int i = 1; i <= kWriters; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(
      stored(workspace("proj-a") / "workspace-autosave.doc", "quillmere.workspace-autosave.v1").revision,
      static_cast<std::uint64_t>(kWriters));
}

struct CustomisationsCase {
  const char* name;
  std::vector<net::Header> headers;
  std::string body;
  std::string stored_customisations;
};

class CustomisationsForms : public TemplateRoutes,
                            public ::testing::WithParamInterface<CustomisationsCase> {};

TEST_P(CustomisationsForms, StoreTheMemberOrTheWholeBody) {
  const CustomisationsCase& c = GetParam();
  Answer answer = send("POST", "/api/templates/no-such-template/customisations", c.body, c.headers);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"ok":true,"revision":1,"templateId":"no-such-template"})");
  const fs::path path = workspace("proj-a") / "template-customisations" / "no-such-template.doc";
  const StoredDocument document = stored(path, "quillmere.template-customisations.v1");
  EXPECT_EQ(document.data,
            R"({"customisations":)" + c.stored_customisations +
                R"(,"templateId":"no-such-template","workspace":{"projectId":"proj-a","projectName":)" +
                (c.headers.empty() ? std::string("\"A\"") : std::string("null")) + "}}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CustomisationsForms,
    ::testing::Values(
        CustomisationsCase{"Member",
                           {},
                           R"({"projectId":"proj-a","projectName":"A","customisations":{"k":[1]}})",
                           R"({"k":[1]})"},
        CustomisationsCase{
            "NullMember", {}, R"({"projectId":"proj-a","projectName":"A","customisations":null})", "null"},
        CustomisationsCase{"WholeBody",
                           {},
                           R"({"projectId":"proj-a","projectName":"A","tint":"red"})",
                           R"({"projectId":"proj-a","projectName":"A","tint":"red"})"},
        CustomisationsCase{"NestedIdentity",
                           {},
                           R"({"workspace":{"projectId":"proj-a","projectName":"A"}})",
                           R"({"workspace":{"projectId":"proj-a","projectName":"A"}})"},
        CustomisationsCase{"ArrayWithHeaders", {{"x-quillmere-project-id", "proj-a"}}, "[1,2]", "[1,2]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemplateRoutes, CustomisationsWithoutIdentityAre409) {
  EXPECT_EQ(send("PUT", "/api/templates/t/customisations", "[1]").body, kRequired);
  EXPECT_FALSE(fs::exists(data_dir() / "workspaces"));
}

struct FileNameCase {
  const char* name;
  std::string segment;  // as sent in the path
  std::string template_id;
  std::string file_name;
};

class CustomisationsFileName : public TemplateRoutes, public ::testing::WithParamInterface<FileNameCase> {};

TEST_P(CustomisationsFileName, KeepsSafeCharactersAndReplacesEachOtherCharacterByOneUnderscore) {
  const FileNameCase& c = GetParam();
  Answer answer =
      send("POST", "/api/templates/" + c.segment + "/customisations", R"({"projectId":"proj-a"})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(entries(workspace("proj-a") / "template-customisations"), std::vector<std::string>{c.file_name});
  auto loaded = persistence::load_document_blocking<json::Value>(
      workspace("proj-a") / "template-customisations" / c.file_name, "quillmere.template-customisations.v1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->data.find("templateId")->as_string(), c.template_id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CustomisationsFileName,
    ::testing::Values(FileNameCase{"Safe", "Room-1.v2_x", "Room-1.v2_x", "Room-1.v2_x.doc"},
                      FileNameCase{"SpaceSlashAccent", "a%20b%2Fc%C3%A9", "a b/c\xC3\xA9", "a_b_c_.doc"},
                      FileNameCase{"FourByteCharacter", "x%F0%9F%98%80y", "x\xF0\x9F\x98\x80y", "x_y.doc"},
                      FileNameCase{"DotDot", "..", "..", "...doc"},
                      FileNameCase{"BackslashAndQuestionMark", "a%5C%3F", "a\\?", "a__.doc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemplateRoutes, PostThenPutGiveSuccessiveRevisionsOfOneDocument) {
  const std::string body = R"({"projectId":"proj-a","customisations":{"a":1}})";
  EXPECT_EQ(send("POST", "/api/templates/t/customisations", body).body,
            R"({"ok":true,"revision":1,"templateId":"t"})");
  EXPECT_EQ(send("PUT", "/api/templates/t/customisations", body).body,
            R"({"ok":true,"revision":2,"templateId":"t"})");
}

struct CorruptCase {
  const char* name;
  std::string method;
  std::string target;
  std::string file;  // relative to the workspace folder
  std::string content;
  std::string answer;
};

class CorruptSideDocument : public TemplateRoutes, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptSideDocument, Answers500AndStaysByteIdentical) {
  const CorruptCase& c = GetParam();
  const fs::path path = workspace("proj-a") / c.file;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << c.content;
  Answer answer = send(c.method, c.target, R"({"projectId":"proj-a"})");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, c.answer);
  EXPECT_EQ(read_all(path), c.content);
}

const std::string kEditedAutosave =
    R"({"kind":"quillmere.workspace-autosave.v1","revision":2,"updatedAtUtc":"2026-01-01T00:00:00Z",)"
    R"("sha256":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","data":{"x":1}})";
const std::string kSceneKindCustomisations =
    R"({"kind":"quillmere.scene.v1","revision":2,"updatedAtUtc":"2026-01-01T00:00:00Z",)"
    R"("sha256":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","data":{}})";

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptSideDocument,
    ::testing::Values(
        CorruptCase{"AutosaveChecksum", "POST", "/api/autosave", "workspace-autosave.doc", kEditedAutosave,
                    R"({"error":"autosaveFailed","message":"document checksum mismatch"})"},
        CorruptCase{
            "CustomisationsKind", "PUT", "/api/templates/t/customisations", "template-customisations/t.doc",
            kSceneKindCustomisations,
            R"({"error":"templateCustomisationSaveFailed","message":"document kind mismatch: expected )"
            R"(quillmere.template-customisations.v1, found quillmere.scene.v1"})"},
        CorruptCase{
            "CustomisationsEmpty", "POST", "/api/templates/t/customisations", "template-customisations/t.doc",
            "",
            R"({"error":"templateCustomisationSaveFailed","message":"document JSON failed: EOF while parsing a value at line 1 column 0"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemplateRoutes, CustomisationsSaveFailureIs500WithTheIoText) {
  fs::create_directories(workspace("proj-a"));
  std::ofstream(workspace("proj-a") / "template-customisations") << "a file where the folder goes";
  Answer answer = send("POST", "/api/templates/t/customisations", R"({"projectId":"proj-a"})");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_NE(
      answer.body.find(R"({"error":"templateCustomisationSaveFailed","message":"document I/O failed: )"),
      std::string::npos)
      << answer.body;
}

}  // namespace
}  // namespace qm::templates
