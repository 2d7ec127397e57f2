#pragma once
// The four optimization-job endpoints of the model library: start, read, cancel and the verdict
// export. They answer at once; the optimization runs in a task of its own.

#include <memory>

#include "net/handler.hpp"
#include "net/router.hpp"
#include "optimization/local_state.hpp"

namespace qm::optimization {

struct StartOptimization {
  std::string source_sha256;
  std::string profile;
};

net::Handler start_optimization_handler(std::shared_ptr<const OptimizationLocalState> state);
net::Handler optimization_job_handler(std::shared_ptr<const OptimizationLocalState> state);
net::Handler cancel_optimization_handler(std::shared_ptr<const OptimizationLocalState> state);
net::Handler export_optimization_handler(std::shared_ptr<const OptimizationLocalState> state);

// The four routes under /api/admin/sketchfab/optimization/jobs.
void add_optimization_routes(net::Router& group, std::shared_ptr<const OptimizationLocalState> state);

}  // namespace qm::optimization
