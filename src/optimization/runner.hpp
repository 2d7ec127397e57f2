#pragma once
// One optimization job as a task: the source checked against its digest, a verified cache hit
// used as it is, otherwise one optimizer run (under the cache's permit) committed as a new entry;
// the budgets judged; the final record stored.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "optimization/job.hpp"
#include "optimization/local_state.hpp"

namespace qm::optimization {

std::vector<std::string> evaluate_optimization_budgets(const OptimizationMetrics& metrics,
                                                       const OptimizationProfile& profile);

boost::asio::awaitable<void> run_optimization_job(std::shared_ptr<const OptimizationLocalState> state,
                                                  std::string id, std::string source_sha256,
                                                  sketchfab::CancelFlag cancel);

}  // namespace qm::optimization
