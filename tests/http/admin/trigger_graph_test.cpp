// GET, PUT and POST /api/admin/trigger-graph over real HTTP through the authoring router: the views
// and revisions, the order of the refusals, the change events, the files each save leaves, and
// requests of two projects that interleave.

#include "http/admin/trigger_graph.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/mappings.hpp"
#include "persistence/temp_folder.hpp"
#include "registry/store.hpp"
#include "support/run_coroutine.hpp"
#include "trigger_graph/store.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::Call;

// A valid graph: one button trigger wired to one action, told apart by its graphId.
std::string graph_json(const std::string& graph_id) {
  return R"({"schemaVersion":1,"graphId":")" + graph_id +
         R"(","name":"Show","nodes":[{"nodeType":"trigger","id":"t","kind":"button"},)"
         R"({"nodeType":"action","id":"a","kind":"setScale","target_object_id":"o","target":"All","states":{},)"
         R"("transitions":{},"priority":0,"enabled":true}],)"
         R"("edges":[{"id":"e","fromNodeId":"t","toNodeId":"a","order":0}]})";
}
const std::string kOrphanGraph =
    R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t","kind":"button"}],"edges":[]})";

std::string put_body(const std::string& graph, std::uint64_t expected) {
  return R"({"graph":)" + graph + R"(,"expectedRevision":)" + std::to_string(expected) + "}";
}
std::string post_body(std::uint64_t expected) {
  return R"({"expectedRevision":)" + std::to_string(expected) + "}";
}

json::Value view_of(const Answer& answer) {
  auto parsed = json::parse(answer.body);
  EXPECT_TRUE(parsed) << answer.body;
  return parsed ? std::move(*parsed) : json::Value();
}

// The compact text of a member path such as {"published", "revision"}; "absent" when it is missing.
std::string member(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view key : path) {
    at = at->find(key);
    if (at == nullptr) return "absent";
  }
  return json::write_compact(*at);
}

class TriggerGraphEndpoints : public ::testing::Test {
 protected:
  TriggerGraphEndpoints() : state_(test_state_.state().clone()), changes_(state_.changes.subscribe()) {}

  Answer call(const std::string& method, const std::string& project, const std::string& body = {},
              bool json = true) {
    std::vector<net::Header> headers{test::kToken, {"x-quillmere-project-id", project}};
    if (json && !body.empty()) headers.push_back({"content-type", "application/json"});
    return test::send(server_, Call(method, std::string(kTriggerGraphPath), std::move(headers), body));
  }

  fs::path folder(const std::string& project) const {
    return state_.config->data_dir / "workspaces" / project;
  }
  fs::path document(const std::string& project) const { return folder(project) / "trigger-graph.doc"; }

  // The payloads of the "triggerGraph" events published since the last look.
  std::vector<std::string> graph_events() {
    std::vector<std::string> payloads;
    while (auto received = changes_.try_recv()) {
      if (const auto* event = std::get_if<events::ChangeEvent>(&*received)) {
        if (event->kind == "triggerGraph") payloads.push_back(json::write_compact(event->payload));
      }
    }
    return payloads;
  }

  static std::string read_file(const fs::path& path) { return qm::persistence::TempFolder::read_file(path); }

  static trigger_graph::TriggerGraphState load(const fs::path& path) {
    auto loaded = trigger_graph::load_trigger_graph_document_blocking(path);
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no file" : loaded.error().display());
    return loaded && *loaded ? std::move(**loaded) : trigger_graph::TriggerGraphState{};
  }

  test::ManualClock clock_;
  test::TestState test_state_;
  app_state::AppState state_;
  events::ChangeFeed::Channel::Receiver changes_;
  test::AuthoringServer server_{[this](std::uint16_t port) {
    return build_authoring_router(state_.clone(), {.authoring_port = port, .now = clock_.function()});
  }};
};

TEST_F(TriggerGraphEndpoints, PutPublishPutWalksTheRevisionsOfBothLanes) {
  const Answer empty = call("GET", "demo");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(empty.headers.find("content-type") ? *empty.headers.find("content-type") : "",
            "application/json");
  EXPECT_EQ(member(view_of(empty), {"revision"}), "0");
  EXPECT_EQ(member(view_of(empty), {"published"}), "null");

  const Answer drafted = call("PUT", "demo", put_body(graph_json("first"), 0));
  ASSERT_EQ(drafted.status, 200u) << drafted.body;
  EXPECT_EQ(drafted.body, R"({"revision":1,"draft":)" +
                              trigger_graph::trigger_graph_compact(
                                  *trigger_graph::read_trigger_graph(graph_json("first"))) +
                              R"(,"published":null})");
  // The node's absent members are written as null.
  EXPECT_NE(drafted.body.find(R"("source_id":null,"config":null)"), std::string::npos) << drafted.body;
  EXPECT_EQ(graph_events(), std::vector<std::string>{R"({"lane":"draft","revision":1})"});

  const Answer published = call("POST", "demo", post_body(1));
  ASSERT_EQ(published.status, 200u) << published.body;
  const json::Value after_publish = view_of(published);
  EXPECT_EQ(member(after_publish, {"revision"}), "2");
  EXPECT_EQ(member(after_publish, {"draft", "graphId"}), "\"first\"");
  EXPECT_EQ(member(after_publish, {"published", "revision"}), "2");
  const std::string published_at = member(after_publish, {"published", "publishedAtUtc"});
  EXPECT_TRUE(published_at.ends_with("+00:00\"")) << published_at;
  EXPECT_EQ(graph_events(), std::vector<std::string>{R"({"lane":"published","revision":2})"});

  const Answer redrafted = call("PUT", "demo", put_body(graph_json("second"), 2));
  ASSERT_EQ(redrafted.status, 200u) << redrafted.body;
  const json::Value after_redraft = view_of(redrafted);
  EXPECT_EQ(member(after_redraft, {"revision"}), "3");
  EXPECT_EQ(member(after_redraft, {"draft", "graphId"}), "\"second\"");
  EXPECT_EQ(member(after_redraft, {"published", "revision"}), "2");
  EXPECT_EQ(member(after_redraft, {"published", "publishedAtUtc"}), published_at);
  EXPECT_EQ(graph_events(), std::vector<std::string>{R"({"lane":"draft","revision":3})"});

  // The file holds what the answers showed; the backup holds the save before.
  const trigger_graph::TriggerGraphState stored = load(document("demo"));
  EXPECT_EQ(stored.revision, 3u);
  ASSERT_TRUE(stored.data.draft && stored.data.published);
  EXPECT_EQ(stored.data.draft->revision, 3u);
  EXPECT_EQ(stored.data.draft->graph.graph_id, "second");
  EXPECT_EQ(stored.data.published->revision, 2u);
  EXPECT_EQ(stored.data.published->graph.graph_id, "first");
  EXPECT_EQ(load(trigger_graph::trigger_graph_backup_path(document("demo"))).revision, 2u);

  const Answer stale = call("PUT", "demo", put_body(graph_json("third"), 2));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body, R"({"error":"trigger graph revision conflict: expected 2, current 3"})");
  EXPECT_EQ(member(view_of(call("GET", "demo")), {"draft", "graphId"}), "\"second\"");
  EXPECT_TRUE(graph_events().empty());
}

struct Refusal {
  std::string name;
  std::string method;
  std::string body;
  unsigned status;
  std::string text;  // the whole body, or its start when it ends in "..."
  bool json = true;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class TriggerGraphRefusals : public TriggerGraphEndpoints, public ::testing::WithParamInterface<Refusal> {};

// Without a stored document each refusal answers in its order, writes nothing and announces nothing.
TEST_P(TriggerGraphRefusals, AnswerInTheirOrderAndChangeNothing) {
  const Answer answer = call(GetParam().method, "demo", GetParam().body, GetParam().json);
  EXPECT_EQ(answer.status, GetParam().status);
  if (GetParam().text.ends_with("...")) {
    EXPECT_TRUE(answer.body.starts_with(GetParam().text.substr(0, GetParam().text.size() - 3)))
        << answer.body;
  } else {
    EXPECT_EQ(answer.body, GetParam().text);
  }
  EXPECT_FALSE(fs::exists(document("demo")));
  EXPECT_TRUE(graph_events().empty());
  EXPECT_EQ(member(view_of(call("GET", "demo")), {"revision"}), "0");
}

const std::string kDataRejection = "Failed to deserialize the JSON body into the target type: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerGraphRefusals,
    ::testing::Values(
        Refusal{"PutAheadOfNoDocument", "PUT", put_body(graph_json("g"), 1), 409,
                R"({"error":"trigger graph revision conflict: expected 1, current 0"})"},
        // Validation comes before the revision check.
        Refusal{"PutInvalidAndStale", "PUT", put_body(kOrphanGraph, 5), 400,
                R"({"error":"[Orphan(\"t\")]"})"},
        Refusal{"PublishWithoutDraft", "POST", post_body(0), 400,
                R"({"error":"trigger graph draft is required before publish"})"},
        // The revision check comes before the draft check.
        Refusal{"PublishStaleWithoutDraft", "POST", post_body(4), 409,
                R"({"error":"trigger graph revision conflict: expected 4, current 0"})"},
        Refusal{
            "NodeThatBreaksTheForm", "PUT",
            R"({"expectedRevision":0,"graph":{"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t"}],"edges":[]}})",
            422, kDataRejection + "graph.nodes[0]: missing field `kind` at line 1 column 114"},
        Refusal{"RevisionGivenTwice", "PUT",
                R"({"expectedRevision":0,"expectedRevision":0,"graph":)" + graph_json("g") + "}", 422,
                kDataRejection + "duplicate field `expectedRevision` at line 1 column 40"},
        Refusal{"NegativeRevision", "POST", R"({"expectedRevision":-1})", 422,
                kDataRejection +
                    "expectedRevision: invalid value: integer `-1`, expected u64 at line 1 column 22"},
        Refusal{"NotJson", "PUT", R"({"graph":)", 400, "Failed to parse the request body as JSON: ..."},
        Refusal{"NoJsonContentType", "PUT", put_body(graph_json("g"), 0), 415,
                "Expected request with `Content-Type: application/json`", false}),
    [](const auto& info) { return info.param.name; });

// Mappings as the mapping endpoints store them: one visibility (or transform) mapping per button.
domain::MappingSet mapping_set(const std::vector<std::string>& draft_buttons,
                               const std::vector<std::string>& published_buttons,
                               const std::string& effect = "visibility") {
  auto list = [&](const std::vector<std::string>& buttons) {
    std::string text = "[";
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      text += (i > 0 ? "," : "");
      text += R"({"mappingUuid":"0a000000-0000-4000-8000-00000000000)" + std::to_string(i) +
              R"(","name":"m","buttonUuid":")" + buttons[i] + R"(","targetObjectId":"lamp","effectKind":")" +
              effect +
              R"(","enabled":true,"target":"All",)"
              R"("states":{"off":{"apiUrl":"http://h/off"},"on":{"apiUrl":"http://h/on"}},)"
              R"("transitions":{"off":{"durationMs":0,"delayMs":0,"easing":"linear"},)"
              R"("on":{"durationMs":0,"delayMs":0,"easing":"linear"}},"priority":0,)"
              R"("updatedAtUtc":"2025-03-01T10:00:00Z"})";
    }
    auto read = json::from_text<std::vector<domain::ButtonMapping>>(text + "]");
    EXPECT_TRUE(read) << read.error().display();
    return read ? std::move(*read) : std::vector<domain::ButtonMapping>{};
  };
  return domain::MappingSet{list(draft_buttons), list(published_buttons)};
}

const std::string kDraftButton = "dddddddd-0000-4000-8000-00000000000d";
const std::string kPublishedButton = "eeeeeeee-0000-4000-8000-00000000000e";

TEST_F(TriggerGraphEndpoints, GetShowsTheProjectsMigratedMappingsUntilAGraphIsSaved) {
  // "shown": draft and published mappings and an active registry; "bare": published mappings only.
  ASSERT_TRUE(persistence::save_mappings_document_blocking(folder("shown") / "mappings.doc", 0,
                                                           mapping_set({kDraftButton}, {kPublishedButton})));
  registry::ProjectRegistry active;
  active.project_uuid = *text::Uuid::parse("00000000-0000-4000-8000-0000000000aa");
  ASSERT_TRUE(persistence::save_document_blocking(folder("shown") / "registry.doc",
                                                  registry::kRegistryDocumentKind, 0, active));
  ASSERT_TRUE(persistence::save_mappings_document_blocking(folder("bare") / "mappings.doc", 0,
                                                           mapping_set({}, {kPublishedButton})));

  const json::Value shown = view_of(call("GET", "shown"));
  EXPECT_EQ(member(shown, {"revision"}), "0");
  EXPECT_EQ(member(shown, {"published"}), "null");
  EXPECT_EQ(member(shown, {"draft", "graphId"}), "\"graph.00000000-0000-4000-8000-0000000000aa\"");
  EXPECT_EQ(member(shown, {"draft", "name"}), "\"Migrated button mappings\"");
  const std::string shown_nodes = member(shown, {"draft", "nodes"});
  EXPECT_NE(shown_nodes.find(kDraftButton), std::string::npos) << shown_nodes;
  EXPECT_EQ(shown_nodes.find(kPublishedButton), std::string::npos) << shown_nodes;

  const json::Value bare = view_of(call("GET", "bare"));
  EXPECT_EQ(member(bare, {"draft", "graphId"}), "\"graph.quillmere\"");
  EXPECT_NE(member(bare, {"draft", "nodes"}).find(kPublishedButton), std::string::npos);

  // Switching back shows the first project's own fallback again, not the last one's.
  EXPECT_EQ(member(view_of(call("GET", "shown")), {"draft", "graphId"}),
            "\"graph.00000000-0000-4000-8000-0000000000aa\"");

  EXPECT_EQ(call("GET", "empty").body,
            R"({"revision":0,"draft":{"schemaVersion":1,"graphId":"graph.quillmere",)"
            R"("name":"Migrated button mappings","nodes":[],"edges":[]},"published":null})");
}

// A transform mapping migrates to an action without properties, which validation refuses.
TEST_F(TriggerGraphEndpoints, SavingTheMigratedTransformMappingUnchangedIsRefused) {
  ASSERT_TRUE(persistence::save_mappings_document_blocking(folder("demo") / "mappings.doc", 0,
                                                           mapping_set({kDraftButton}, {}, "transform")));
  const Answer shown = call("GET", "demo");
  ASSERT_EQ(shown.status, 200u);
  const Answer saved = call("PUT", "demo", put_body(member(view_of(shown), {"draft"}), 0));
  EXPECT_EQ(saved.status, 400u);
  EXPECT_TRUE(saved.body.starts_with(R"({"error":"[MalformedAction)")) << saved.body;
  EXPECT_FALSE(fs::exists(document("demo")));
}

// The project is active, so the gate lets the request through and the save itself fails.
TEST_F(TriggerGraphEndpoints, FailedSaveAnswers500AndKeepsTheOldRevision) {
  ASSERT_EQ(call("PUT", "demo", put_body(graph_json("kept"), 0)).status, 200u);
  graph_events();
  fs::remove_all(folder("demo"));
  qm::persistence::TempFolder::write_file(folder("demo"), "a file where the folder was");

  const Answer failed = call("PUT", "demo", put_body(graph_json("lost"), 1));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"document I/O failed: )")) << failed.body;
  const Answer publish = call("POST", "demo", post_body(1));
  EXPECT_EQ(publish.status, 500u);
  EXPECT_TRUE(graph_events().empty());

  const json::Value still = view_of(call("GET", "demo"));
  EXPECT_EQ(member(still, {"revision"}), "1");
  EXPECT_EQ(member(still, {"draft", "graphId"}), "\"kept\"");
  EXPECT_EQ(read_file(folder("demo")), "a file where the folder was");
}

TEST_F(TriggerGraphEndpoints, LargestRevisionIsRefusedBeforeTheBackupIsWritten) {
  trigger_graph::TriggerGraphDocument data;
  data.draft = trigger_graph::TriggerGraphRevision{UINT64_MAX, text::UtcTime::now(),
                                                   *trigger_graph::read_trigger_graph(graph_json("full"))};
  fs::create_directories(folder("full"));
  const std::string file = persistence::write_envelope(
      {std::string(trigger_graph::kTriggerGraphStateKind), UINT64_MAX, text::UtcTime::now(),
       trigger_graph::trigger_graph_document_checksum(data)},
      [&](json::Writer& writer) { trigger_graph::write_trigger_graph_document_data(writer, data); });
  qm::persistence::TempFolder::write_file(document("full"), file);

  EXPECT_EQ(member(view_of(call("GET", "full")), {"revision"}), "18446744073709551615");
  const std::string refused =
      R"({"error":"document I/O failed: document revision is at its largest value and cannot be raised"})";
  const Answer put = call("PUT", "full", put_body(graph_json("more"), UINT64_MAX));
  EXPECT_EQ(put.status, 500u);
  EXPECT_EQ(put.body, refused);
  const Answer post = call("POST", "full", post_body(UINT64_MAX));
  EXPECT_EQ(post.status, 500u);
  EXPECT_EQ(post.body, refused);

  EXPECT_EQ(read_file(document("full")), file);
  EXPECT_FALSE(fs::exists(trigger_graph::trigger_graph_backup_path(document("full"))));
  EXPECT_TRUE(graph_events().empty());
}

// Each request switches the active workspace away from the other project's; every save must still
// check and land in its own project's state and file.
TEST_F(TriggerGraphEndpoints, TwoProjectsInterleavingSavesNeverMixTheirFiles) {
  constexpr std::uint64_t kRounds = 8;
  auto author = [this](std::string project, std::vector<std::string>& faults) {
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      const std::string graph_id = project + "-" + std::to_string(round);
      const Answer drafted = call("PUT", project, put_body(graph_json(graph_id), 2 * round));
      if (drafted.status != 200 || member(view_of(drafted), {"draft", "graphId"}) != "\"" + graph_id + "\"") {
        faults.push_back(project + " PUT " + std::to_string(round) + ": " + drafted.body);
        return;
      }
      const Answer published = call("POST", project, post_body(2 * round + 1));
      if (published.status != 200 ||
          member(view_of(published), {"revision"}) != std::to_string(2 * round + 2)) {
        faults.push_back(project + " POST " + std::to_string(round) + ": " + published.body);
        return;
      }
    }
  };
  std::vector<std::string> faults_a;
  std::vector<std::string> faults_b;
  std::thread a(author, "alpha", std::ref(faults_a));
  std::thread b(author, "beta", std::ref(faults_b));
  a.join();
  b.join();
  EXPECT_TRUE(faults_a.empty()) << faults_a.front();
  EXPECT_TRUE(faults_b.empty()) << faults_b.front();

  for (const std::string project : {"alpha", "beta"}) {
    const trigger_graph::TriggerGraphState stored = load(document(project));
    EXPECT_EQ(stored.revision, 2 * kRounds) << project;
    ASSERT_TRUE(stored.data.draft && stored.data.published) << project;
    const std::string last = project + "-" + std::to_string(kRounds - 1);
    EXPECT_EQ(stored.data.draft->graph.graph_id, last);
    EXPECT_EQ(stored.data.published->graph.graph_id, last);
    const trigger_graph::TriggerGraphState backup =
        load(trigger_graph::trigger_graph_backup_path(document(project)));
    EXPECT_EQ(backup.revision, 2 * kRounds - 1) << project;
    EXPECT_EQ(backup.data.draft->graph.graph_id, last);
  }
  EXPECT_EQ(graph_events().size(), 4 * kRounds);
}

// What a handler meets when another request switched to another project after the gate let its
// own through: it must switch back, and read, check and save the project its request names.
TEST_F(TriggerGraphEndpoints, HandlerAfterASwitchAwayWorksOnItsOwnProject) {
  ASSERT_EQ(call("PUT", "alpha", put_body(graph_json("alpha-graph"), 0)).status, 200u);
  ASSERT_EQ(call("PUT", "beta", put_body(graph_json("beta-graph"), 0)).status, 200u);
  ASSERT_EQ(call("PUT", "beta", put_body(graph_json("beta-graph"), 1)).status, 200u);
  graph_events();
  auto run = [this](auto handler, std::string body) {
    net::Request req;
    req.headers.set("x-quillmere-project-id", "alpha");
    req.headers.set("content-type", "application/json");
    req.peer = net::PeerAddress::v4({127, 0, 0, 1}, 50000);
    req.body = std::move(body);
    app_state::AppState state = state_.clone();
    return qm::test::run_coroutine(handler(state, req));
  };
  auto active = [this] {
    return qm::test::run_coroutine(workspace::current_workspace_identity(state_.workspace_slots()))
        ->project_id;
  };

  ASSERT_EQ(active(), "beta");
  const net::Response shown = run(&get_trigger_graph, "");
  EXPECT_EQ(shown.status, 200u);
  EXPECT_EQ(member(*json::parse(shown.body), {"draft", "graphId"}), "\"alpha-graph\"");

  ASSERT_EQ(call("GET", "beta").status, 200u);
  const net::Response drafted = run(&put_trigger_graph, put_body(graph_json("alpha-second"), 1));
  EXPECT_EQ(drafted.status, 200u) << drafted.body;
  EXPECT_EQ(member(*json::parse(drafted.body), {"revision"}), "2");

  ASSERT_EQ(call("GET", "beta").status, 200u);
  const net::Response published = run(&post_trigger_graph, post_body(2));
  EXPECT_EQ(published.status, 200u) << published.body;

  EXPECT_EQ(load(document("alpha")).revision, 3u);
  EXPECT_EQ(load(document("alpha")).data.published->graph.graph_id, "alpha-second");
  EXPECT_EQ(load(document("beta")).revision, 2u);
  EXPECT_EQ(load(document("beta")).data.draft->graph.graph_id, "beta-graph");
  EXPECT_EQ(graph_events(), (std::vector<std::string>{R"({"lane":"draft","revision":2})",
                                                      R"({"lane":"published","revision":3})"}));
}

// The admin gate answers LAN peers first; the handlers apply the loopback rule themselves too.
TEST_F(TriggerGraphEndpoints, NonLoopbackPeersAreRefused) {
  const Answer gate = test::send(server_, Call("GET", std::string(kTriggerGraphPath) + "?projectId=demo",
                                               {test::kToken, test::kLanPeer}));
  EXPECT_EQ(gate.status, 403u);
  EXPECT_EQ(gate.body, "");

  net::Request req;
  req.headers.set("x-quillmere-project-id", "demo");
  req.headers.set("content-type", "application/json");
  req.peer = net::PeerAddress::v4({192, 168, 1, 20}, 50000);
  for (auto* handler : {&get_trigger_graph, &put_trigger_graph, &post_trigger_graph}) {
    req.body = handler == &put_trigger_graph ? put_body(graph_json("g"), 0) : post_body(0);
    app_state::AppState state = state_.clone();
    const net::Response answer = qm::test::run_coroutine((*handler)(state, req));
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, R"({"error":"loopback access required"})");
  }
  EXPECT_FALSE(fs::exists(document("demo")));
  EXPECT_TRUE(graph_events().empty());
}

}  // namespace
}  // namespace qm::http
