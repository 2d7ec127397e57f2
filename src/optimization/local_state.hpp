#pragma once
// The state the four optimization routes share instead of the application state: where imported
// sources lie, the derivative cache with its optimizer permit, the optimizer command captured at
// start-up, and the job table with its cancel flags. Nothing of it is stored: a restart forgets
// every job (the cache entries on disk stay).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "async/blocking_pool.hpp"
#include "async/task_group.hpp"
#include "expected/expected.hpp"
#include "optimization/derivative_cache.hpp"
#include "optimization/job.hpp"
#include "optimization/profile.hpp"
#include "sketchfab/api_error.hpp"
#include "sketchfab/job_table.hpp"

namespace qm::optimization {

inline constexpr std::uint64_t kCacheBound = 4'294'967'296ULL;
inline constexpr std::chrono::seconds kOptimizerTimeLimit{300};

// What the jobs run on: the task group the service's stop cancels and awaits, and the blocking
// pool for the optimizer run. Without them (tests) a job runs detached and the run inline.
struct OptimizationRuntime {
  std::shared_ptr<async::TaskGroup> tasks;
  std::shared_ptr<async::BlockingPool> blocking;
};

struct OptimizationLocalState {
  std::filesystem::path source_root;
  std::shared_ptr<DerivativeCache> cache;
  OptimizerCommand command;
  // Handlers and tasks hold the state as const; the table is the part they change, under its locks.
  mutable sketchfab::JobTable<OptimizationJob> jobs;
  OptimizationRuntime runtime;
};

struct OptimizationStateOptions {
  std::string path_variable;  // PATH, for a bare optimizer name
  OptimizationRuntime runtime = {};
  std::uint64_t cache_bound = kCacheBound;
  std::chrono::seconds time_limit = kOptimizerTimeLimit;
};

// Fails only when the cache root cannot be created: 422 with the cleaned text.
Expected<std::shared_ptr<OptimizationLocalState>, sketchfab::OptimizationApiError> init_optimization_state(
    std::filesystem::path source_root, std::filesystem::path cache_root, std::filesystem::path optimizer_path,
    OptimizationStateOptions options);

}  // namespace qm::optimization
