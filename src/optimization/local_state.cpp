#include "optimization/local_state.hpp"

#include <utility>

namespace qm::optimization {

Expected<std::shared_ptr<OptimizationLocalState>, sketchfab::OptimizationApiError> init_optimization_state(
    std::filesystem::path source_root, std::filesystem::path cache_root, std::filesystem::path optimizer_path,
    OptimizationStateOptions options) {
  auto cache = create_optimization_cache(std::move(cache_root), options.cache_bound, 1);
  if (!cache) return Unexpected(sketchfab::make_optimization_request_error(cache.error().message));
  auto state = std::make_shared<OptimizationLocalState>();
  state->source_root = std::move(source_root);
  state->cache = std::move(cache).value();
  state->command = capture_optimizer_identity(optimizer_path, options.time_limit, options.path_variable);
  state->runtime = std::move(options.runtime);
  return state;
}

}  // namespace qm::optimization
