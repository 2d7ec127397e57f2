#include "persistence/document_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "persistence/temp_folder.hpp"

namespace qm::persistence {
namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> result;
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  asio::co_spawn(io, wrapped(std::move(work)), [&](std::exception_ptr, std::optional<T> value) { result = std::move(value); });
  io.run();
  return std::move(*result);
}

class DocumentIoTest : public TempFolder {
 protected:
  async::BlockingPool pool_{1};
};

TEST_F(DocumentIoTest, SaveThenLoadOnTheBlockingPool) {
  const auto path = dir() / "scene.doc";
  const json::Value scene = json::Object{{"objects", json::Array{}}};
  const auto revision = run(save_scene_document(pool_, path, scene, 2));
  ASSERT_TRUE(revision) << revision.error().display();
  EXPECT_EQ(*revision, 3u);
  const auto loaded = run(load_scene_document(pool_, path));
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->scene, scene);
  EXPECT_EQ((*loaded)->revision, 3u);
}

TEST_F(DocumentIoTest, WriteTaskThatDoesNotCompleteIsJoinAndLeavesPreviousDocument) {
  const auto path = dir() / "scene.doc";
  ASSERT_TRUE(run(save_scene_document(pool_, path, json::Value("previous"), 0)));
  const auto saved = run(save_scene_document(pool_, path, json::Value("next"), 1, [](AtomicWriteStep step) -> std::error_code {
    if (step == AtomicWriteStep::Rename) throw std::runtime_error("write task stopped");
    return {};
  }));
  ASSERT_FALSE(saved);
  ASSERT_TRUE(saved.error().join());
  EXPECT_TRUE(saved.error().display().starts_with("document write task failed: ")) << saved.error().display();
  const auto loaded = run(load_scene_document(pool_, path));
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->scene, json::Value("previous"));
  EXPECT_FALSE(has_temporary_folder());
}

}  // namespace
}  // namespace qm::persistence
