// The registry admin endpoints over real HTTP: reconcile and the button-mode change, their refusals
// in order, and both racing each other.

#include "http/admin/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "http/authoring_server.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "registry/store.hpp"
#include "registry/watcher/ifx_watcher.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;

const std::string kExperience =
    "<Experience Id=\"3f1c0b0e-2a5e-4b55-9a27-2c0f3a9c6d10\">\n"
    "  <ExternalAsset ExternalAssetName=\"QuillmereButton\" Name=\"Start\" Id=\"b1\"></ExternalAsset>\n"
    "  <ExternalAsset ExternalAssetName=\"QuillmereButton\" Name=\"Stop\" Id=\"b2\"></ExternalAsset>\n"
    "  <ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"bridge\" />\n"
    "  <Asset Visual=\"Button\" Name=\"Unwired\">\n  </Asset>\n"
    "</Experience>\n";

const net::Header kJson{"content-type", "application/json"};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t document_revision(const fs::path& path) {
  auto parsed = json::parse(read_bytes(path));
  if (!parsed) return 0;
  return parsed->find("revision")->as_uint();
}

class RegistryAdmin : public ::testing::Test {
 protected:
  explicit RegistryAdmin(bool with_ifx = true)
      : ifx_(files_.write_file("lobby.ifx", kExperience)),
        state_(std::string(test::kNativeToken), std::nullopt,
               with_ifx ? std::optional<fs::path>(ifx_) : std::nullopt),
        server_([this](std::uint16_t) {
          net::Router table;
          table.patch("/admin/registry/buttons/{button_uuid}/mode",
                      admin_button_mode_handler(state().clone()));
          table.post("/admin/reconcile", admin_reconcile_handler(state().clone()));
          return table;
        }) {}

  app_state::AppState state() const { return state_.state().clone(); }

  test::Answer reconcile(std::vector<net::Header> headers = {}) {
    return test::send(server_, test::Call("POST", "/admin/reconcile", std::move(headers)));
  }
  test::Answer set_mode(const std::string& uuid, const std::string& body,
                        std::vector<net::Header> headers = {kJson}) {
    return test::send(
        server_, test::Call("PATCH", "/admin/registry/buttons/" + uuid + "/mode", std::move(headers), body));
  }
  void activate(const std::string& project_id) {
    auto state = this->state();
    auto identity = workspace::ProjectIdentity{project_id, std::nullopt};
    auto switched = qm::test::run_coroutine(workspace::switch_workspace(state.workspace_slots(), identity));
    ASSERT_TRUE(switched);
  }
  std::string first_button_uuid() { return state().registry->snapshot()->buttons.at(0).uuid.to_string(); }

  qm::test::TempFolder files_;
  fs::path ifx_;
  test::TestState state_;
  test::AuthoringServer server_;
};

class RegistryAdminWithoutIfx : public RegistryAdmin {
 protected:
  RegistryAdminWithoutIfx() : RegistryAdmin(false) {}
};

TEST_F(RegistryAdminWithoutIfx, ReconcileNeedsTheIfxPath) {
  test::Answer answer = reconcile();
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, R"({"error":"QUILLMERE_IFX_PATH is not configured"})");
}

TEST_F(RegistryAdmin, ReconcileRefreshesTheTopLevelDocumentAndNeverWritesTheIfx) {
  auto stream = state().changes.subscribe();
  for (int round = 1; round <= 2; ++round) {
    test::Answer answer = reconcile();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"activeButtons":2,"ok":true})");
    EXPECT_EQ(document_revision(state_.data_dir() / "registry.doc"), static_cast<std::uint64_t>(round));
  }
  EXPECT_EQ(read_bytes(ifx_), kExperience);
  EXPECT_FALSE(fs::exists(fs::path(ifx_.string() + ".quillmere.bak")));
  int events = 0;
  while (auto received = stream.try_recv()) {
    auto* event = std::get_if<events::ChangeEvent>(&*received);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->kind, "registry");
    EXPECT_EQ(json::write_compact(event->payload), R"({"activeButtons":2})");
    ++events;
  }
  EXPECT_EQ(events, 2);
  EXPECT_TRUE(state().diagnostics.snapshot().empty()) << "only the watcher writes diagnostics";
}

TEST_F(RegistryAdmin, ReconcileRefusals) {
  EXPECT_EQ(reconcile({test::kLanPeer}).body, R"({"error":"loopback access required"})");
  fs::remove(ifx_);
  test::Answer missing = reconcile();
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, R"~({"error":"IFX read failed: No such file or directory (os error 2)"})~");
  EXPECT_FALSE(state().registry->snapshot());
}

TEST_F(RegistryAdmin, ModeRefusalsComeInTheirOrder) {
  const std::string unknown = "0b7e9c1a-5d3f-4e2a-8c6b-9f1d2e3a4b5c";
  struct Row {
    const char* name;
    std::string uuid;
    std::string body;
    std::vector<net::Header> headers;
    unsigned status;
    std::string answer;
  };
  // Before any registry exists.
  std::vector<Row> rows = {
      {"mode before the registry",
       unknown,
       R"({"mode":"on"})",
       {kJson},
       400,
       R"({"error":"mode must be 'momentary' or 'toggle'"})"},
      {"no registry",
       unknown,
       R"({"mode":"toggle"})",
       {kJson},
       409,
       R"({"error":"registry has not been reconciled"})"},
      {"peer outside loopback",
       unknown,
       R"({"mode":"toggle"})",
       {kJson, test::kLanPeer},
       403,
       R"({"error":"loopback access required"})"},
      {"not a UUID", "abc", R"({"mode":"toggle"})", {kJson}, 400, ""},
      {"no mode", unknown, R"({})", {kJson}, 422, ""},
      {"array form",
       unknown,
       R"(["sideways"])",
       {kJson},
       400,
       R"({"error":"mode must be 'momentary' or 'toggle'"})"},
  };
  for (const Row& row : rows) {
    test::Answer answer = set_mode(row.uuid, row.body, row.headers);
    EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    if (!row.answer.empty()) {
      EXPECT_EQ(answer.body, row.answer) << row.name;
    }
  }

  ASSERT_EQ(reconcile().status, 200u);
  const std::string button = first_button_uuid();
  EXPECT_EQ(set_mode(unknown, R"({"mode":"toggle"})").body,
            R"({"error":"button is not active in the current registry"})");
  EXPECT_EQ(set_mode(button, R"({"mode":"toggle"})").body, R"({"error":"workspace identity is required"})");

  // A tombstoned button is not active, even with its UUID.
  auto state = this->state();
  {
    auto writing = qm::test::run_coroutine(state.registry->lock_writers());
    auto changed = state.registry->snapshot();
    changed->buttons.at(0).tombstoned = true;
    state.registry->replace(writing, std::move(changed));
  }
  EXPECT_EQ(set_mode(button, R"({"mode":"toggle"})").body,
            R"({"error":"button is not active in the current registry"})");
}

TEST_F(RegistryAdmin, ModeChangeSavesIntoTheWorkspaceAndEmptiesTheToggleStates) {
  ASSERT_EQ(reconcile().status, 200u);
  activate("hall");
  // The switch installed the workspace's (empty) registry: reconcile again to have buttons.
  ASSERT_EQ(reconcile().status, 200u);
  auto state = this->state();
  {
    auto held = qm::test::run_coroutine(state.button_modes->lock.lock());
    state.button_modes->value.toggles["x"] = true;
  }
  auto stream = state.changes.subscribe();
  const std::string button = first_button_uuid();
  const std::string project = state.registry->snapshot()->project_uuid.to_string();

  test::Answer answer = set_mode(button, R"({"mode":" TOGGLE "})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"buttonUuid":")" + button + R"(","mode":"toggle","ok":true,"projectUuid":")" +
                             project + R"(","revision":1})");
  EXPECT_EQ(state.registry->snapshot()->buttons.at(0).mode, "toggle");
  EXPECT_TRUE(state.button_modes->value.toggles.empty());
  EXPECT_EQ(document_revision(state_.data_dir() / "workspaces" / "hall" / "registry.doc"), 1u);
  auto received = stream.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(json::write_compact(std::get<events::ChangeEvent>(*received).payload),
            R"({"buttonUuid":")" + button + R"(","mode":"toggle","projectUuid":")" + project + R"("})");

  // The same mode again still saves a new revision.
  EXPECT_EQ(set_mode(button, R"({"mode":"toggle"})").status, 200u);
  EXPECT_EQ(document_revision(state_.data_dir() / "workspaces" / "hall" / "registry.doc"), 2u);
}

// Reconciles and mode changes at once: every one answers, the button identities survive, and each
// document's revisions count every save without a gap or a repeat.
TEST_F(RegistryAdmin, ReconcilesAndModeChangesRacingKeepEveryRevision) {
  ASSERT_EQ(reconcile().status, 200u);
  activate("hall");
  ASSERT_EQ(reconcile().status, 200u);
  const auto before = state().registry->snapshot()->buttons;
  const std::string button = first_button_uuid();

  constexpr int kEach = 8;
  std::vector<std::uint64_t> mode_revisions(kEach);
  std::vector<unsigned> statuses(2 * kEach);
  std::vector<std::thread> callers;
  // The watcher's passes run alongside, on the same two paths as the reconcile.
  auto shared = state();
  registry::IfxWatcher watcher{
      ifx_,           shared.config->registry_path, shared.registry, shared.diagnostics, shared.changes,
      shared.blocking};
  callers.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      auto fingerprint = registry::read_ifx_fingerprint(ifx_);
      qm::test::run_coroutine(
          registry::reconcile_ifx_once(watcher, registry::SettledIfx{*fingerprint, true}));
    }
  });
  for (int i = 0; i < kEach; ++i) {
    callers.emplace_back([&, i] { statuses[i] = reconcile().status; });
    callers.emplace_back([&, i] {
      test::Answer answer = set_mode(button, i % 2 ? R"({"mode":"toggle"})" : R"({"mode":"momentary"})");
      statuses[kEach + i] = answer.status;
      if (auto parsed = json::parse(answer.body); parsed && parsed->find("revision")) {
        mode_revisions[i] = parsed->find("revision")->as_uint();
      }
    });
  }
  for (auto& caller : callers) caller.join();

  for (unsigned status : statuses) EXPECT_EQ(status, 200u);
  std::sort(mode_revisions.begin(), mode_revisions.end());
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(mode_revisions[i], static_cast<std::uint64_t>(i + 1));
  EXPECT_EQ(document_revision(state_.data_dir() / "registry.doc"), static_cast<std::uint64_t>(2 * kEach + 2));
  auto after = state().registry->snapshot()->buttons;
  // The watcher's first pass wired the unwired button asset: it joins after the two.
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].uuid, before[i].uuid);
}

}  // namespace
}  // namespace qm::http
