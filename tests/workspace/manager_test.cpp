/*
 * Tests of switching the active workspace. Each test builds an AppState from the StateFixture and
 * drives switch_workspace, enter_workspace and current_workspace_identity through run(). It then
 * checks the document slots (registry, mappings, scene, trigger graph, button modes), the files
 * under the workspaces folder, and the "workspace" change events read from a subscription taken in
 * SetUp. A successful switch replaces every slot and publishes one event. A switch to the same id,
 * or one whose load fails, leaves the previous workspace whole and publishes nothing. The
 * concurrency tests spawn overlapping switches and saves on one executor and check that a lease
 * from enter_workspace holds switches off and that no slot ends up mixing two workspaces.
 */
#include "workspace/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>

#include "app_state/slot_update.hpp"
#include "app_state/state_fixture.hpp"
#include "persistence/document_io.hpp"

namespace qm::workspace {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using app_state::AppState;

// The name defaults to nullopt, which the change payload writes as null rather than leaving the
// key out.
ProjectIdentity identity(std::string id, std::optional<std::string> name = std::nullopt) {
  return ProjectIdentity{std::move(id), std::move(name)};
}

class WorkspaceSwitchTest : public app_state::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // An ASSERT in SetUp stops the test before the body runs, so every test may dereference state_
    // and changes_ without checking.
    auto built = build();
    ASSERT_TRUE(built) << built.error().debug_form();
    state_.emplace(std::move(*built));
    // The subscription is taken before the test body runs any switch, so published() sees the
    // event of every switch the test makes.
    changes_.emplace(state_->changes.subscribe());
  }

  // Runs the switch to completion on the fixture's own workspace_slots(); tests that need altered
  // slots call switch_workspace directly instead.
  Expected<void, WorkspaceLoadError> switch_to(const ProjectIdentity& target) {
    return run(switch_workspace(state_->workspace_slots(), target));
  }

  // Each project's documents live in dir()/workspaces/<id>; a switch to a project whose folder
  // does not exist must not create it.
  fs::path folder(std::string_view id) const { return dir() / "workspaces" / std::string(id); }

  // The "workspace" events published so far, as compact payloads.
  std::vector<std::string> published() {
    std::vector<std::string> payloads;
    // try_recv drains only what is already queued and never waits, so a second call returns just
    // the events published since the first.
    while (auto received = changes_->try_recv()) {
      if (const auto* event = std::get_if<events::ChangeEvent>(&*received)) {
        // Any other kind fails the test but is still recorded, so the payload comparison also
        // shows it.
        EXPECT_EQ(event->kind, "workspace");
        payloads.push_back(json::write_compact(event->payload));
      }
    }
    return payloads;
  }

  // Empty until SetUp emplaces the built state.
  std::optional<AppState> state_;
  std::optional<events::ChangeFeed::Channel::Receiver> changes_;
};

// A minimal valid scene; tests that must tell workspaces apart add "savedBy" or "mark" keys to
// copies of it.
const json::Value kScene =
    json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", json::Array{}}};

TEST_F(WorkspaceSwitchTest, ProjectWithoutFolderSwitchesToEmptyWorkspaceAndCreatesNothing) {
  // Top-level documents are what start-up loaded; the switch must replace every one of them.
  install_registry(*state_, sample_registry("top-level.ifx"));
  // Non-zero revisions on the top-level slots, so the switch's reset to revision 0 can be
  // observed.
  state_->scene_slot->value = app_state::SceneSlot{kScene, 3};
  state_->mapping_slot->value.revision = 2;
  state_->trigger_graph_slot->value =
      app_state::StoredTriggerGraph{"QuillmereTriggerGraphState", 1, {}, "", {}};

  ASSERT_TRUE(switch_to(identity("demo-1")));
  EXPECT_FALSE(state_->registration_snapshot());
  EXPECT_EQ(state_->mapping_slot->value.mappings, domain::MappingSet{});
  EXPECT_EQ(state_->mapping_slot->value.revision, 0u);
  EXPECT_FALSE(state_->scene_slot->value.scene);
  EXPECT_EQ(state_->scene_slot->value.revision, 0u);
  EXPECT_FALSE(state_->trigger_graph_slot->value);
  EXPECT_EQ(run(current_workspace_identity(state_->workspace_slots())), identity("demo-1"));
  EXPECT_EQ(published(), std::vector<std::string>{R"({"projectId":"demo-1","projectName":null})"});
  // A project without a folder gets empty documents in memory only; the switch writes nothing to
  // disk.
  EXPECT_FALSE(fs::exists(dir() / "workspaces"));
}

TEST_F(WorkspaceSwitchTest, TheRegisteredResetRunsAfterTheGraphAndBeforeTheNewWorkspaceIsActive) {
  ASSERT_TRUE(switch_to(identity("first")));
  state_->trigger_graph_slot->value =
      app_state::StoredTriggerGraph{"QuillmereTriggerGraphState", 1, {}, "", {}};
  {
    // The toggle is written while holding the slot's lock, the same way other writers do; the
    // registered reset must then empty it (checked below).
    auto held = run(state_->button_modes->lock.lock());
    state_->button_modes->value.toggles["project/button"] = true;
  }

  WorkspaceSlots slots = state_->workspace_slots();
  std::vector<std::string> seen;
  // The original reset is captured by value, so the wrapper can record what it sees and then still
  // run the real reset.
  auto registered = slots.reset_derived_state;
  ASSERT_TRUE(registered);
  slots.reset_derived_state = [&, registered]() -> asio::awaitable<void> {
    seen.push_back(state_->trigger_graph_slot->value ? "old graph" : "new graph");
    seen.push_back(state_->workspace->value == identity("first") ? "old workspace" : "new workspace");
    co_await registered();
  };
  ASSERT_TRUE(run(switch_workspace(slots, identity("second"))));
  // The expected order is: the graph slot is already replaced (with the empty graph of "second"),
  // but the workspace identity still reads "first" when the reset runs.
  EXPECT_EQ(seen, (std::vector<std::string>{"new graph", "old workspace"}));
  EXPECT_TRUE(state_->button_modes->value.toggles.empty());
  EXPECT_EQ(run(current_workspace_identity(state_->workspace_slots())), identity("second"));
}

TEST_F(WorkspaceSwitchTest, SameIdWithOtherNameChangesNothing) {
  ASSERT_TRUE(switch_to(identity("demo", "Show A")));
  EXPECT_EQ(published(), std::vector<std::string>{R"({"projectId":"demo","projectName":"Show A"})"});
  // Because a same-id switch reads nothing, this scene must not appear in the slot.
  save(folder("demo") / "scene.doc", "quillmere.scene.v1", kScene);  // would be read by a real switch

  ASSERT_TRUE(switch_to(identity("demo", "Show B")));
  // The stored name stays "Show A": a switch with the same id does not update the name either.
  EXPECT_EQ(run(current_workspace_identity(state_->workspace_slots())), identity("demo", "Show A"));
  EXPECT_FALSE(state_->scene_slot->value.scene);
  EXPECT_TRUE(published().empty());
}

TEST_F(WorkspaceSwitchTest, IdsDifferingOnlyInCaseAreDifferentWorkspaces) {
  ASSERT_TRUE(switch_to(identity("demo")));
  ASSERT_TRUE(switch_to(identity("DEMO")));
  EXPECT_EQ(run(current_workspace_identity(state_->workspace_slots())), identity("DEMO"));
  // "demo" and "DEMO" are compared as exact strings, so the second call is a real switch and
  // publishes a second event.
  EXPECT_EQ(published().size(), 2u);
}

// No registry.doc is written for "show", so the previously installed registry must be cleared
// rather than kept.
TEST_F(WorkspaceSwitchTest, WorkspaceDocumentsAreLoadedAndMissingRegistryGivesNone) {
  install_registry(*state_, sample_registry("previous.ifx"));
  const domain::MappingSet mappings;
  ASSERT_TRUE(persistence::save_mappings_document_blocking(folder("show") / "mappings.doc", 6, mappings));
  save(folder("show") / "scene.doc", "quillmere.scene.v1", kScene, 2);
  const trigger_graph::TriggerGraphRevision lane{1, {}, sample_graph()};
  save_trigger_graph(folder("show") / "trigger-graph.doc", {lane, std::nullopt}, 1);

  ASSERT_TRUE(switch_to(identity("show")));
  EXPECT_FALSE(state_->registration_snapshot());
  EXPECT_EQ(state_->mapping_slot->value.mappings, mappings);
  // The mapping document was saved with revision 6 and loads as 7; the scene below was saved with
  // 2 and loads as 3.
  EXPECT_EQ(state_->mapping_slot->value.revision, 7u);
  EXPECT_EQ(state_->scene_slot->value.scene, kScene);
  EXPECT_EQ(state_->scene_slot->value.revision, 3u);
  ASSERT_TRUE(state_->trigger_graph_slot->value);
  EXPECT_EQ(state_->trigger_graph_slot->value->revision, 1u);
  // The trigger graph was saved with only a draft lane, so the loaded draft equals that lane.
  EXPECT_EQ(state_->trigger_graph_slot->value->data.draft, lane);
}

// One way to break a workspace: a single bad file, the display text the switch must return, and
// which document the error names.
struct FailureCase {
  std::string name;
  std::string file;  // written into the failing workspace
  std::string content;
  std::string expected;
  WorkspaceLoadError::Document document;
};

// gtest prints the case name for a failing parameter instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedSwitchTest : public WorkspaceSwitchTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedSwitchTest, AnswersLoadTextAndKeepsPreviousWorkspaceWhole) {
  // The scene is saved with revision 4, so the intact workspace holds revision 5 after the switch.
  save(folder("first") / "scene.doc", "quillmere.scene.v1", kScene, 4);
  save_registry(folder("first") / "registry.doc", sample_registry("first.ifx"));
  ASSERT_TRUE(switch_to(identity("first")));
  EXPECT_EQ(published().size(), 1u);

  // The broken workspace has a good registry, read before the failure and then discarded.
  save_registry(folder("broken") / "registry.doc", sample_registry("broken.ifx"));
  // Writes only the broken file; the other documents of "broken" are absent or valid, so the error
  // comes from this file alone.
  write_file(folder("broken") / GetParam().file, GetParam().content);
  const auto switched = switch_to(identity("broken"));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().display(), GetParam().expected);
  EXPECT_EQ(switched.error().document(), GetParam().document);

  // After the failed load, identity, registry and scene must all still be those of "first", and no
  // event is published.
  EXPECT_EQ(run(current_workspace_identity(state_->workspace_slots())), identity("first"));
  EXPECT_EQ(state_->registration_snapshot(), sample_registry("first.ifx"));
  EXPECT_EQ(state_->scene_slot->value.scene, kScene);
  EXPECT_EQ(state_->scene_slot->value.revision, 5u);
  EXPECT_TRUE(published().empty());
}

// Each case breaks one document kind: truncated JSON in mappings, an envelope of the mappings kind
// in scene.doc, a registry with a tampered checksum, and a trigger graph that passes its checksum
// but fails validation.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSwitchTest,
    ::testing::Values(
        FailureCase{"CorruptMappings", "mappings.doc",
                    "{\"kind\": ", "document JSON failed: EOF while parsing a value at line 1 column 9",
                    WorkspaceLoadError::Document::Mappings},
        FailureCase{"SceneOfAnotherKind", "scene.doc",
                    persistence::write_envelope({"quillmere.mappings.v1", 1, {}, "x"},
                                                [](json::Writer& w) { w.null(); }),
                    "document kind mismatch: expected quillmere.scene.v1, found quillmere.mappings.v1",
                    WorkspaceLoadError::Document::Scene},
        FailureCase{"RegistryChecksumMismatch", "registry.doc",
                    app_state::StateFixture::tampered_registry_text(), "document checksum mismatch",
                    WorkspaceLoadError::Document::Registry},
        FailureCase{
            "TriggerGraphFailsValidation", "trigger-graph.doc",
            [] {
              // The envelope carries this graph's own checksum, so the load passes the checksum
              // check and fails only in validation, with the orphan reported in the expected text.
              const trigger_graph::TriggerGraph orphan = app_state::StateFixture::sample_graph(false);
              return persistence::write_envelope(
                  {std::string(trigger_graph::kTriggerGraphOlderKind),
                   1,
                   {},
                   trigger_graph::trigger_graph_checksum(orphan)},
                  [&](json::Writer& w) { json::Codec<trigger_graph::TriggerGraph>::write(w, orphan); });
            }(),
            R"(trigger graph validation failed: [Orphan("t")])", WorkspaceLoadError::Document::TriggerGraph}),
    [](const auto& info) { return info.param.name; });

// An identity without a name writes "projectName":null; the key is always present.
TEST_F(WorkspaceSwitchTest, PayloadWritesNameOrNull) {
  EXPECT_EQ(json::write_compact(workspace_change_payload(identity("a-b", "Show A"))),
            R"({"projectId":"a-b","projectName":"Show A"})");
  EXPECT_EQ(json::write_compact(workspace_change_payload(identity("a-b"))),
            R"({"projectId":"a-b","projectName":null})");
}

// What an admin save does: resolve the workspace and hold it, then save under the slot's lock and
// replace the slot only when the save succeeded.
asio::awaitable<std::string> save_scene_into(AppState& state, ProjectIdentity target, std::string mark) {
  // enter_workspace switches to the target when needed and returns a lease; the lease lives until
  // this coroutine returns, which holds off any other switch while the save is under way.
  auto lease = co_await enter_workspace(state.workspace_slots(), target);
  // When the switch fails, the error text is returned as the failure; an empty string means
  // success.
  if (!lease) co_return "switch failed: " + lease.error().display();
  // update_slot runs the lambda under the scene slot's lock; only a value result replaces the
  // slot, and an Unexpected leaves the slot as it was.
  auto saved = co_await app_state::update_slot(
      *state.scene_slot,
      [&](const app_state::SceneSlot& current)
          -> asio::awaitable<Expected<app_state::SceneSlot, std::string>> {
        json::Value next = kScene;
        next.as_object().insert_or_assign("savedBy", target.project_id);
        next.as_object().insert_or_assign("mark", mark);
        // The save is written at the slot's current revision into the leased workspace's own scene
        // path, and the call returns the new revision.
        auto revision = co_await persistence::save_scene_document(*state.blocking, lease->paths().scene, next,
                                                                  current.revision);
        if (!revision) co_return Unexpected(revision.error().display());
        // The slot must still belong to the workspace the save went to.
        const auto active = co_await current_workspace_identity(state.workspace_slots());
        // Under the lease the active project cannot have changed; if it did, the save would have
        // gone to one workspace while the slot belonged to another.
        if (!active || active->project_id != target.project_id) {
          co_return Unexpected("slot of " + target.project_id + " moved");
        }
        co_return app_state::SceneSlot{std::move(next), *revision};
      });
  co_return saved ? std::string() : saved.error();
}

asio::awaitable<void> switch_and_note(AppState& state, ProjectIdentity target,
                                      std::shared_ptr<std::atomic<bool>> done) {
  const auto switched = co_await switch_workspace(state.workspace_slots(), target);
  done->store(static_cast<bool>(switched));
}

TEST_F(WorkspaceSwitchTest, SwitchWaitsForSaveThatResolvedTheWorkspace) {
  const auto outcome = run([](AppState& state) -> asio::awaitable<std::pair<std::string, bool>> {
    // This lease on alpha is held for the whole lambda, so the beta switch spawned below must wait
    // until the lambda ends.
    auto lease = co_await enter_workspace(state.workspace_slots(), identity("alpha"));
    EXPECT_TRUE(lease);
    auto switched = std::make_shared<std::atomic<bool>>(false);
    // The switch starts while the save below is under way.
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, switch_and_note(state, identity("beta"), switched), asio::detached);
    // Save only once the switch has either queued for the gate (a reader can no longer get in) or,
    // were it not held off, run to its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop yields until the switch has either finished or queued for the gate exclusively
    // (try_lock_shared then fails). The deadline stops the loop from spinning forever if neither
    // happens.
    while (!switched->load() && state.workspace_gate->try_lock_shared() &&
           std::chrono::steady_clock::now() < deadline) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    auto writing = co_await state.scene_slot->lock.lock();
    auto saved = co_await persistence::save_scene_document(*state.blocking, lease->paths().scene, kScene, 0);
    EXPECT_TRUE(saved);
    state.scene_slot->value = app_state::SceneSlot{kScene, *saved};
    // The flag is read after the save while the lease is still held; a true value would mean the
    // switch ran during the save.
    const bool switched_during_save = switched->load();
    co_return std::make_pair((co_await current_workspace_identity(state.workspace_slots()))->project_id,
                             switched_during_save);
  }(*state_));
  EXPECT_EQ(outcome.first, "alpha");
  EXPECT_FALSE(outcome.second);
  // Once the save let go, the switch ran: beta is active with its own (empty) documents.
  EXPECT_EQ(run(current_workspace_identity(state_->workspace_slots())), identity("beta"));
  EXPECT_FALSE(state_->scene_slot->value.scene);
  EXPECT_TRUE(fs::exists(folder("alpha") / "scene.doc"));
  // beta has no folder, and its switch created none; alpha's save went to alpha's folder only.
  EXPECT_FALSE(fs::exists(folder("beta")));
}

TEST_F(WorkspaceSwitchTest, RegistryWriterWaitingOnASwitchStartsFromTheNewRegistry) {
  save_registry(folder("show") / "registry.doc", sample_registry("show.ifx"));
  install_registry(*state_, sample_registry("top-level.ifx"));
  // One pool thread, held until the switch is under way, so that the switch's document loads wait.
  state_->blocking = std::make_shared<async::BlockingPool>(1);
  const auto seen = run([](AppState& state) -> asio::awaitable<std::optional<registry::ProjectRegistry>> {
    const auto executor = co_await asio::this_coro::executor;
    auto hold = std::make_shared<std::promise<void>>();
    asio::co_spawn(
        executor,
        [&state, hold]() -> asio::awaitable<void> {
          std::shared_future<void> released = hold->get_future().share();
          std::function<void()> wait_for_release = [released] { released.wait(); };
          co_await state.blocking->run(wait_for_release);
        },
        asio::detached);
    auto switched = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, switch_and_note(state, identity("show"), switched), asio::detached);
    // Wait until the switch holds the gate, then let it run on to its own locks.
    for (int turn = 0; turn < 10000 && state.workspace_gate->try_lock_shared(); ++turn)
      co_await asio::post(executor, asio::use_awaitable);
    for (int turn = 0; turn < 20; ++turn) co_await asio::post(executor, asio::use_awaitable);

    // Set once the writer got the lock: what it found in force.
    auto found = std::make_shared<std::optional<std::optional<registry::ProjectRegistry>>>();
    asio::co_spawn(
        executor,
        [&state, found]() -> asio::awaitable<void> {
          // This writer queues behind the switch. When it gets the lock, the snapshot must already
          // be the new workspace's registry, not the top-level one.
          auto writing = co_await state.registry->lock_writers();
          *found = state.registry->snapshot();
        },
        asio::detached);
    // Frees the pool thread, so the switch's loads run and the switch can finish and let the
    // writer in.
    hold->set_value();
    // Hand the result over once the writer has run.
    while (!*found) co_await asio::post(executor, asio::use_awaitable);
    co_return **found;
  }(*state_));
  EXPECT_EQ(seen, sample_registry("show.ifx"));
}

// Switches to different projects that overlap must not interleave their replacements: whichever
// ends last leaves its registry, mappings and scene in place together with its identity.
TEST_F(WorkspaceSwitchTest, OverlappingSwitchesLeaveOneWorkspaceWhole) {
  const std::vector<std::string> projects = {"alpha", "beta", "gamma"};
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const std::string& project = projects[i];
    // Each project gets distinct values: mappings revision 10(i+1), scene revision 20(i+1), and a
    // scene marked with its project, so every slot shows which workspace it came from.
    save_registry(folder(project) / "registry.doc", sample_registry(project + ".ifx"));
    ASSERT_TRUE(persistence::save_mappings_document_blocking(folder(project) / "mappings.doc", 10 * (i + 1),
                                                             domain::MappingSet{}));
    json::Value scene = kScene;
    scene.as_object().insert_or_assign("savedBy", project);
    save(folder(project) / "scene.doc", "quillmere.scene.v1", scene, 20 * (i + 1));
  }

  // Each round starts several switches to every project at once; after each, the state must be whole.
  std::vector<std::string> order = projects;
  for (std::size_t round = 0; round < 40; ++round) {
    auto failures = std::make_shared<std::atomic<int>>(0);
    run(
        [](AppState& state, std::vector<std::string> projects,
           std::shared_ptr<std::atomic<int>> failed) -> asio::awaitable<bool> {
          const auto executor = co_await asio::this_coro::executor;
          // Spawns 12 switches without waiting, four per project in round-robin order; run()
          // returns only after all of them finish.
          for (std::size_t i = 0; i < 4 * projects.size(); ++i) {
            const std::string& project = projects[i % projects.size()];
            auto done = std::make_shared<std::atomic<bool>>(false);
            asio::co_spawn(executor, switch_and_note(state, identity(project), done),
                           [failed, done](std::exception_ptr error) {
                             // A switch counts as failed if it threw or returned an error; the
                             // count is checked after the round.
                             if (error || !done->load()) failed->fetch_add(1);
                           });
          }
          co_return true;
        }(*state_, order, failures),
        8);
    ASSERT_EQ(failures->load(), 0) << "round " << round;

    const auto active = run(current_workspace_identity(state_->workspace_slots()));
    ASSERT_TRUE(active);
    const auto index = static_cast<std::uint64_t>(
        std::find(projects.begin(), projects.end(), active->project_id) - projects.begin());
    ASSERT_LT(index, projects.size());
    ASSERT_EQ(state_->registration_snapshot(), sample_registry(active->project_id + ".ifx"))
        << "round " << round;
    // Every slot must match the active project, with revisions one above the saved value. For beta
    // (index 1), the mappings revision is 21 and the scene revision is 41.
    ASSERT_EQ(state_->mapping_slot->value.revision, 10 * (index + 1) + 1) << "round " << round;
    ASSERT_TRUE(state_->scene_slot->value.scene);
    ASSERT_EQ(state_->scene_slot->value.scene->find("savedBy")->as_string(), active->project_id)
        << "round " << round;
    ASSERT_EQ(state_->scene_slot->value.revision, 20 * (index + 1) + 1) << "round " << round;
    // Rotate the order so that a different project is started last each time.
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
}

TEST_F(WorkspaceSwitchTest, ConcurrentSavesAndSwitchesNeverCrossWorkspaces) {
  const std::vector<std::string> projects = {"alpha", "beta", "gamma"};
  auto failures = std::make_shared<std::vector<std::string>>();
  auto failures_lock = std::make_shared<std::mutex>();
  run(
      [](AppState& state, std::vector<std::string> projects,
         std::shared_ptr<std::vector<std::string>> failures,
         std::shared_ptr<std::mutex> failures_lock) -> asio::awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 60; ++i) {
          // Saves cycle alpha, beta, gamma, so successive saves alternate targets and most of them
          // must switch first; each project receives 20 of the 60 saves.
          const std::string project = projects[static_cast<std::size_t>(i) % projects.size()];
          asio::co_spawn(executor, save_scene_into(state, identity(project), std::to_string(i)),
                         [failures, failures_lock](std::exception_ptr error, std::string failure) {
                           // A thrown exception is recorded as a failure; an empty string from
                           // save_scene_into means the save succeeded.
                           if (error) failure = "save threw";
                           if (failure.empty()) return;
                           std::lock_guard lock(*failures_lock);
                           failures->push_back(failure);
                         });
        }
        co_return true;  // the spawned saves finish before run() returns
      }(*state_, projects, failures, failures_lock),
      4);
  EXPECT_TRUE(failures->empty()) << failures->front();
  // Every switch published its event: the saves alternate, so most of them switched.
  EXPECT_GE(published().size(), projects.size());

  // Every workspace's file holds only saves made for it, and its revision counts them all.
  for (const auto& project : projects) {
    auto loaded = persistence::load_scene_document_blocking(folder(project) / "scene.doc");
    ASSERT_TRUE(loaded && loaded->has_value()) << project;
    EXPECT_EQ((*loaded)->scene.find("savedBy")->as_string(), project);
    // Each save writes at the slot's current revision and gets the next one back, so 20 saves to a
    // fresh workspace end at revision 20; a save that crossed into another workspace would change
    // the count or the savedBy mark.
    EXPECT_EQ((*loaded)->revision, 20u) << project;
  }
  // The fixture checks that no temporary folder remains in the state directory after all the
  // saves.
  EXPECT_FALSE(has_temporary_folder());
}

}  // namespace
}  // namespace qm::workspace
