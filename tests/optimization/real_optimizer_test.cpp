// A job through the service's runner with the real optimizer program on a model made here: the
// derivative is committed with levels of detail and within every budget.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "optimization/runner.hpp"
#include "support/temp_folder.hpp"
#include "text/sha256.hpp"
#include "tools/optimizer/model_builder.hpp"

namespace qm::optimization {
namespace {

namespace fs = std::filesystem;

fs::path optimizer_program() { return QM_OPTIMIZER_PROGRAM; }

// Imports the model as a ZIP of glTF, buffer and PNG texture, runs one job to its end and answers
// its final record.
std::optional<OptimizationJob> run_job_on(const test::TempFolder& data,
                                          const optimizer::testing::ModelShape& shape) {
  const auto split = optimizer::testing::make_split_gltf(shape, "model.bin", "albedo.png");
  const std::string archive = optimizer::testing::make_zip(
      {{"model/scene.gltf", split.gltf}, {"model/model.bin", split.bin}, {"model/albedo.png", split.image}});
  const std::string digest = text::sha256_hex(archive);
  data.write_file("imports/" + digest + "/source.archive", archive);

  auto state = init_optimization_state(data / "imports", data / "cache", optimizer_program(), {});
  EXPECT_TRUE(state.has_value());
  if (!state) return std::nullopt;
  std::shared_ptr<const OptimizationLocalState> shared = *state;

  boost::asio::io_context io;
  auto job = boost::asio::co_spawn(
      io,
      [shared, digest]() -> boost::asio::awaitable<std::optional<OptimizationJob>> {
        auto flag = co_await shared->jobs.start("job-1", new_optimization_job("job-1", digest));
        co_await run_optimization_job(shared, "job-1", digest, flag);
        co_return co_await shared->jobs.find("job-1");
      },
      boost::asio::use_future);
  io.run();
  return job.get();
}

TEST(RealOptimizerJob, ImportedZipCompletesWithLevelsOfDetail) {
  test::TempFolder data;
  optimizer::testing::ModelShape shape;
  shape.grid_cells = 30;
  shape.texture_side = 32;
  const std::optional<OptimizationJob> record = run_job_on(data, shape);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->state, OptimizationJobState::Completed)
      << record->error.value_or("") << " " << (record->violations.empty() ? "" : record->violations[0]);
  ASSERT_TRUE(record->metrics.has_value());
  EXPECT_TRUE(record->metrics->has_generated_lods);
  EXPECT_EQ(record->metrics->visible_triangles, 1802U);
  EXPECT_EQ(record->metrics->max_texture_dimension, 32U);
  ASSERT_TRUE(record->derivative_path.has_value());
  EXPECT_TRUE(fs::exists(*record->derivative_path / "model.glb"));
  // The extracted copy of the archive is gone before the entry was committed.
  EXPECT_FALSE(fs::exists(*record->derivative_path / ".source-unpacked"));
  EXPECT_FALSE(fs::exists(*record->derivative_path / ".source-model.glb"));
  EXPECT_FALSE(fs::exists(*record->derivative_path / ".source-model.gltf"));
}

// A small PNG that declares 16384 x 16384 pixels is never decoded: the job ends blocked on the
// texture side, not failed, and not after gigabytes of pixels.
TEST(RealOptimizerJob, TextureDeclaringHugeSideEndsBlockedOnTheSideLimit) {
  test::TempFolder data;
  optimizer::testing::ModelShape shape;
  shape.grid_cells = 4;
  shape.texture_bytes = optimizer::testing::make_png_declaring(16384, 16384);
  const std::optional<OptimizationJob> record = run_job_on(data, shape);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->state, OptimizationJobState::Blocked) << record->error.value_or("");
  EXPECT_EQ(record->violations, std::vector<std::string>{"textures exceed 2048px"});
  ASSERT_TRUE(record->metrics.has_value());
  EXPECT_EQ(record->metrics->max_texture_dimension, 16384U);
  EXPECT_TRUE(record->metrics->has_generated_lods);
}

}  // namespace
}  // namespace qm::optimization
