#include "app_state/app_state.hpp"

#include <gtest/gtest.h>

#include "app_state/state_fixture.hpp"
#include "persistence/document.hpp"

namespace qm::app_state {
namespace {

namespace fs = std::filesystem;
using AppStateTest = StateFixture;

TEST_F(AppStateTest, EmptyDataFolderBuildsDefaultsAndCreatesNothing) {
  auto built = build();
  ASSERT_TRUE(built) << built.error().debug_form();
  AppState& state = *built;
  EXPECT_EQ(state.mapping_slot->value.mappings, domain::MappingSet{});
  EXPECT_EQ(state.mapping_slot->value.revision, 0u);
  EXPECT_FALSE(state.scene_slot->value.scene);
  EXPECT_EQ(state.scene_slot->value.revision, 0u);
  EXPECT_FALSE(state.trigger_graph_slot->value);
  EXPECT_FALSE(state.registration_snapshot());
  EXPECT_FALSE(state.workspace->value);
  EXPECT_EQ(state.diagnostics.capacity(), 500u);
  EXPECT_EQ(state.changes.receiver_count(), 0u);
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(AppStateTest, StoredDocumentsAreLoadedWithTheirRevisions) {
  const domain::MappingSet mappings;  // an empty set read from its document
  const json::Value scene =
      json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", json::Array{}}};
  ASSERT_TRUE(persistence::save_mappings_document_blocking(dir() / "mappings.doc", 4, mappings));
  save(dir() / "scene.doc", "quillmere.scene.v1", scene, 8);
  save_bare_graph(dir() / "trigger-graph.doc", trigger_graph::kTriggerGraphOlderKind, sample_graph(), 2);
  save_registry(dir() / "registry.doc", sample_registry("show.ifx"));

  auto built = build();
  ASSERT_TRUE(built) << built.error().debug_form();
  EXPECT_EQ(built->mapping_slot->value.mappings, mappings);
  EXPECT_EQ(built->mapping_slot->value.revision, 5u);
  EXPECT_EQ(built->scene_slot->value.scene, scene);
  EXPECT_EQ(built->scene_slot->value.revision, 9u);
  // The older single-graph kind is held as a state whose two lanes carry that graph.
  ASSERT_TRUE(built->trigger_graph_slot->value);
  EXPECT_EQ(built->trigger_graph_slot->value->kind, "QuillmereTriggerGraphState");
  EXPECT_EQ(built->trigger_graph_slot->value->revision, 2u);
  ASSERT_TRUE(built->trigger_graph_slot->value->data.published);
  EXPECT_EQ(built->trigger_graph_slot->value->data.published->graph, sample_graph());
  EXPECT_EQ(built->trigger_graph_slot->value->data.draft, built->trigger_graph_slot->value->data.published);
  EXPECT_EQ(built->registration_snapshot(), sample_registry("show.ifx"));
}

struct StartupFailureCase {
  std::string name;
  std::function<void(const fs::path&)> prepare;
  std::string debug;
  std::string display;
};

void PrintTo(const StartupFailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailureTest : public StateFixture, public ::testing::WithParamInterface<StartupFailureCase> {};

TEST_P(StartupFailureTest, FirstBrokenDocumentEndsTheBuild) {
  GetParam().prepare(dir());
  auto built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().debug_form(), GetParam().debug);
  EXPECT_EQ(built.error().display(), GetParam().display);
}

void write(const fs::path& path, std::string_view text) { persistence::TempFolder::write_file(path, text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(
        StartupFailureCase{
            "MappingsOfRegistryKindBeforeBrokenScene",
            [](const fs::path& d) {
              StateFixture::save(d / "mappings.doc", "quillmere.registry.v1",
                                 json::Object{{"draft", json::Array{}}, {"published", json::Array{}}});
              write(d / "scene.doc", "not json");
            },
            R"(Kind { expected: "quillmere.mappings.v1", actual: "quillmere.registry.v1" })",
            "document kind mismatch: expected quillmere.mappings.v1, found quillmere.registry.v1"},
        StartupFailureCase{"FolderInPlaceOfScene",
                           [](const fs::path& d) { fs::create_directories(d / "scene.doc"); },
                           R"(Io(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))",
                           "document I/O failed: Is a directory (os error 21)"},
        StartupFailureCase{
            "SceneChecksumMismatch",
            [](const fs::path& d) {
              write(
                  d / "scene.doc",
                  R"({"kind":"quillmere.scene.v1","revision":1,"updatedAtUtc":"2025-01-01T00:00:00Z","sha256":"00","data":{}})");
            },
            "Checksum", "document checksum mismatch"},
        StartupFailureCase{"TriggerGraphOfUnknownKind",
                           [](const fs::path& d) {
                             StateFixture::save_bare_graph(d / "trigger-graph.doc", "Other",
                                                           StateFixture::sample_graph(), 1);
                           },
                           R"(Document(Kind { expected: "QuillmereTriggerGraph", actual: "Other" }))",
                           "document kind mismatch: expected QuillmereTriggerGraph, found Other"},
        StartupFailureCase{
            "TriggerGraphChecksumMismatch",
            [](const fs::path& d) {
              StateFixture::save_trigger_graph(d / "trigger-graph.doc", {}, 1);
              // A lane added by hand, the checksum left as it was.
              std::string text = persistence::TempFolder::read_file(d / "trigger-graph.doc");
              const trigger_graph::TriggerGraphRevision lane{1, {}, StateFixture::sample_graph()};
              std::string lane_text;
              json::Writer w(lane_text);
              json::Codec<trigger_graph::TriggerGraphRevision>::write(w, lane);
              const auto at = text.find("\"draft\": null");
              ASSERT_NE(at, std::string::npos) << text;
              text.replace(at, std::string("\"draft\": null").size(), "\"draft\": " + lane_text);
              write(d / "trigger-graph.doc", text);
            },
            "Document(Checksum)", "document checksum mismatch"},
        StartupFailureCase{
            "StoredGraphFailsValidation",
            [](const fs::path& d) {
              const trigger_graph::TriggerGraphRevision lane{1, {}, StateFixture::sample_graph(false)};
              StateFixture::save_trigger_graph(d / "trigger-graph.doc", {std::nullopt, lane}, 1);
            },
            R"(Validation([Orphan("t")]))", R"(trigger graph validation failed: [Orphan("t")])"},
        StartupFailureCase{"RegistryNotJson", [](const fs::path& d) { write(d / "registry.doc", "{"); },
                           R"(Document(Json(Error("EOF while parsing an object", line: 1, column: 1))))",
                           "document JSON failed: EOF while parsing an object at line 1 column 1"},
        StartupFailureCase{
            "RegistryChecksumMismatch",
            [](const fs::path& d) { write(d / "registry.doc", StateFixture::tampered_registry_text()); },
            "Document(Checksum)", "document checksum mismatch"}),
    [](const auto& info) { return info.param.name; });

struct TokenCase {
  std::string name;
  std::optional<std::string> value;
  bool kept;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class NativeTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(NativeTokenTest, KeptExactlyWhenValidUtf8OfAtLeast32Bytes) {
  const auto value = GetParam().value;
  const auto token = read_admin_native_token([&](const std::string& name) -> std::optional<std::string> {
    return name == "QUILLMERE_ADMIN_NATIVE_TOKEN" ? value : std::nullopt;
  });
  if (GetParam().kept) {
    EXPECT_EQ(token, value);
  } else {
    EXPECT_FALSE(token);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeTokenTest,
    ::testing::Values(TokenCase{"Unset", std::nullopt, false}, TokenCase{"Empty", "", false},
                      TokenCase{"Bytes31", std::string(31, 'a'), false},
                      TokenCase{"Bytes32", std::string(32, 'a'), true},
                      TokenCase{"ElevenThreeByteCharacters",
                                [] {
                                  std::string s;
                                  for (int i = 0; i < 11; ++i) s += "\u20ac";
                                  return s;
                                }(),
                                true},
                      TokenCase{"SpacesKeptAndCounted", "  " + std::string(30, 'a'), true},
                      TokenCase{"NotUtf8", std::string(32, 'a') + "\xff", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(AppStateTest, TokenFromEnvironmentIsStored) {
  auto built = build({{"QUILLMERE_ADMIN_NATIVE_TOKEN", std::string(40, 't')}});
  ASSERT_TRUE(built);
  EXPECT_EQ(*built->admin_native_token, std::string(40, 't'));
}

TEST_F(AppStateTest, FindAdminSessionPurgesExpiredOnEveryLookup) {
  auto built = build();
  ASSERT_TRUE(built);
  AppState& state = *built;
  const auto now = std::chrono::steady_clock::now();
  const auto earlier = now - std::chrono::seconds(2);
  auto insert = [&](std::string id, std::string csrf, std::chrono::steady_clock::time_point expiry) {
    run([](AppState& target, std::string id, std::string csrf, std::chrono::steady_clock::time_point expiry,
           std::chrono::steady_clock::time_point at) -> boost::asio::awaitable<bool> {
      co_await target.admin_sessions->insert(id, csrf, expiry, at);
      co_return true;
    }(state, std::move(id), std::move(csrf), expiry, earlier));
  };
  auto held = [&] { return run(state.admin_sessions->size()); };
  insert("expiring", "csrf-a", now);
  insert("later", "csrf-b", now + std::chrono::seconds(1));

  EXPECT_FALSE(run(state.find_admin_session("expiring", now)));
  EXPECT_EQ(held(), 1u);

  insert("old", "csrf-c", now - std::chrono::seconds(1));
  EXPECT_EQ(held(), 2u);
  EXPECT_FALSE(run(state.find_admin_session("unknown", now)));
  EXPECT_EQ(held(), 1u) << "a lookup of another id purges too";

  const auto found = run(state.find_admin_session("later", now));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "later");
  EXPECT_EQ(found->second, "csrf-b");
}

TEST_F(AppStateTest, ClonesShareEverySlotAndChannel) {
  auto built = build();
  ASSERT_TRUE(built);
  AppState first = built->clone();
  AppState second = first.clone();
  first.mapping_slot->value.revision = 3;
  EXPECT_EQ(second.mapping_slot->value.revision, 3u);
  install_registry(first, sample_registry("show.ifx"));
  EXPECT_EQ(second.registration_snapshot(), sample_registry("show.ifx"));
  auto stream = second.changes.subscribe();
  events::publish_change(first.changes, "mappings", json::Value(1));
  const auto received = stream.try_recv();
  ASSERT_TRUE(received);
  ASSERT_TRUE(std::holds_alternative<events::ChangeEvent>(*received));
  EXPECT_EQ(std::get<events::ChangeEvent>(*received).kind, "mappings");
}

}  // namespace
}  // namespace qm::app_state

namespace qm::app_state {
namespace {

// A stored pairing credential that cannot be read is no reason to stop: start-up goes on as if
// nothing were stored, with the options as typed, and leaves the damaged entry alone.
TEST_F(AppStateTest, DamagedPairingCredentialStartsUnpaired) {
  const auto entry = dir() / "credentials" / "HalvexXR%2FQuillmere%2FQuestRuntimePairing";
  fs::create_directories(entry.parent_path());
  write_file(entry, std::string(15, '\0'));
  auto config = make_config();
  config->runtime_url = " http://192.168.1.5:8080/ ";
  config->runtime_master_headset = "Q1";
  auto built =
      run(AppState::build(config, pool_, [](const std::string&) { return std::optional<std::string>{}; }));
  ASSERT_TRUE(built) << built.error().debug_form();
  const runtime_pairing::RuntimePairingState state = run(built->pairing->snapshot());
  EXPECT_EQ(state.credential_status, runtime_pairing::CredentialStatus::NotConfigured);
  EXPECT_EQ(state.runtime_url, " http://192.168.1.5:8080/ ");
  EXPECT_EQ(state.master_headset, "Q1");
  EXPECT_EQ(built->credential_store, built->pairing->services.store) << "one store, shared";
  EXPECT_EQ(read_file(entry), std::string(15, '\0'));
}

}  // namespace
}  // namespace qm::app_state
