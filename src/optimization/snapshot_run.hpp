#pragma once
// One optimizer run inside a work folder: an immutable snapshot of the source and of the optimizer
// itself, the profile file, the process under a time limit and a cancel flag, and its metrics.
// Blocking: runs on the blocking pool, one thread for the whole run.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "expected/expected.hpp"
#include "optimization/profile.hpp"

namespace qm::optimization {

struct RunError {
  std::string message;
};

inline constexpr const char* kCancelledText = "cancelled";
inline constexpr const char* kStoppedText = "optimizer stopped with the service";

// The entries of `environment` (a NUL-terminated list of "NAME=value") the optimizer gets: every one
// but those whose name holds "TOKEN", so no credential of the service reaches it.
std::vector<char*> optimizer_environment(char** environment);

// The optimizer runs in a process group of its own, with null standard input and output, standard
// error discarded (a pipe nobody reads would stall it), no inherited descriptor, and no variable
// whose name holds "TOKEN". Timeout, cancel and a failed poll kill the whole group with SIGKILL
// and reap the child, as do a set `stop` (the service is stopping) and the child's own end; what
// it started outside its group (a new session) comes to the service as the run ends and is
// killed and reaped there, so nothing it started is left behind.
Expected<OptimizationMetrics, RunError> run_optimizer_in_snapshot(const OptimizerCommand& command,
                                                                  const std::filesystem::path& source_copy,
                                                                  const std::filesystem::path& work_folder,
                                                                  const OptimizationProfile& profile,
                                                                  const std::atomic<bool>& cancel,
                                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace qm::optimization
