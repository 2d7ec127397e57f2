#include "app_state/slot_update.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_state/state_fixture.hpp"
#include "persistence/document_io.hpp"

namespace qm::app_state {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using persistence::AtomicWriteStep;

json::Value scene_marked(std::string mark) {
  return json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", json::Array{}}, {"mark", mark}};
}

// A scene save as a handler makes it: edit a copy, save it, answer it with its new revision.
asio::awaitable<Expected<void, std::string>> save_scene(AppState& state, fs::path path, json::Value next,
                                                        persistence::AtomicWriteFault fault = {},
                                                        bool refuse_before_saving = false) {
  co_return co_await update_slot(
      *state.scene_slot, [&](const SceneSlot& current) -> asio::awaitable<Expected<SceneSlot, std::string>> {
        if (refuse_before_saving) co_return Unexpected(std::string("scene object was not found: a"));
        auto saved = co_await persistence::save_scene_document(*state.blocking, path, next, current.revision, fault);
        if (!saved) co_return Unexpected(saved.error().display());
        co_return SceneSlot{next, *saved};
      });
}

struct FailedUpdateCase {
  std::string name;
  std::optional<AtomicWriteStep> failing_step;  // none: the change refuses before saving
  std::string expected;
};

void PrintTo(const FailedUpdateCase& c, std::ostream* os) { *os << c.name; }

class FailedSlotUpdateTest : public StateFixture, public ::testing::WithParamInterface<FailedUpdateCase> {};

TEST_P(FailedSlotUpdateTest, LeavesSlotAndFileAsTheyWere) {
  auto built = build();
  ASSERT_TRUE(built) << built.error().debug_form();
  AppState& state = *built;
  const fs::path path = dir() / "scene.doc";
  ASSERT_TRUE(run(save_scene(state, path, scene_marked("kept"))));
  const std::string file_before = read_file(path);

  const std::optional<AtomicWriteStep> step = GetParam().failing_step;
  const auto failed = run(save_scene(
      state, path, scene_marked("lost"),
      [step](AtomicWriteStep at) { return at == step ? std::make_error_code(std::errc::io_error) : std::error_code{}; },
      !step));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), GetParam().expected);
  EXPECT_EQ(state.scene_slot->value.scene, scene_marked("kept"));
  EXPECT_EQ(state.scene_slot->value.revision, 1u);
  EXPECT_EQ(read_file(path), file_before);

  // The next save starts from what the slot and the file still agree on.
  ASSERT_TRUE(run(save_scene(state, path, scene_marked("next"))));
  auto loaded = persistence::load_scene_document_blocking(path);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->revision, 2u);
  EXPECT_EQ(state.scene_slot->value.revision, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSlotUpdateTest,
    ::testing::Values(FailedUpdateCase{"RefusedBeforeSaving", std::nullopt, "scene object was not found: a"},
                      FailedUpdateCase{"WriteFails", AtomicWriteStep::Write,
                                       "document I/O failed: Input/output error (os error 5)"},
                      FailedUpdateCase{"RenameFails", AtomicWriteStep::Rename,
                                       "document I/O failed: Input/output error (os error 5)"},
                      FailedUpdateCase{"FolderFlushFails", AtomicWriteStep::FlushFolder,
                                       "document I/O failed: Input/output error (os error 5)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StateFixture, SlotUpdateIntoBlockedFolderKeepsSlot) {
  auto built = build();
  ASSERT_TRUE(built);
  AppState& state = *built;
  write_file(dir() / "workspaces", "a file where the folder should be");
  const auto failed = run(save_scene(state, dir() / "workspaces" / "demo" / "scene.doc", scene_marked("lost")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("document I/O failed: ")) << failed.error();
  EXPECT_FALSE(state.scene_slot->value.scene);
  EXPECT_EQ(state.scene_slot->value.revision, 0u);
}

// Each update reads the revision it saves from the slot, so updates that did not wait for one
// another's save would write the same revision twice and the count would fall short.
TEST_F(StateFixture, ConcurrentSlotUpdatesEachRaiseTheRevisionOnce) {
  auto built = build();
  ASSERT_TRUE(built);
  AppState& state = *built;
  const fs::path path = dir() / "scene.doc";
  auto failures = std::make_shared<std::atomic<int>>(0);
  run(
      [](AppState& target, fs::path file, std::shared_ptr<std::atomic<int>> failed) -> asio::awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 24; ++i) {
          asio::co_spawn(executor, save_scene(target, file, scene_marked(std::to_string(i))),
                         [failed](std::exception_ptr error, Expected<void, std::string> saved) {
                           if (error || !saved) failed->fetch_add(1);
                         });
        }
        co_return true;
      }(state, path, failures),
      4);
  EXPECT_EQ(failures->load(), 0);
  EXPECT_EQ(state.scene_slot->value.revision, 24u);
  auto loaded = persistence::load_scene_document_blocking(path);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->revision, 24u);
  EXPECT_EQ((*loaded)->scene, state.scene_slot->value.scene);
}

}  // namespace
}  // namespace qm::app_state
