#pragma once
// The optimization-job record the job endpoints answer with, and its JSON form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.hpp"
#include "optimization/profile.hpp"

namespace qm::optimization {

// Written by name; "validating" belongs to the vocabulary but no job enters it.
enum class OptimizationJobState { Queued, Running, Validating, Completed, Blocked, Cancelled, Failed };

std::string_view optimization_job_state_name(OptimizationJobState state);

struct OptimizationJob {
  std::string id;
  std::string source_sha256;
  OptimizationJobState state = OptimizationJobState::Queued;
  float progress = 0.0F;  // 0.0, 0.2, 1.0
  std::optional<std::filesystem::path> derivative_path;
  std::optional<OptimizationMetrics> metrics;
  std::vector<std::string> violations;
  std::optional<std::string> error;
  bool cache_hit = false;

  // All nine keys in declared order, null for absent values. Fails with "path contains invalid
  // UTF-8 characters" for a derivative path that is not UTF-8.
  Expected<std::string, std::string> to_json() const;
};

OptimizationJob new_optimization_job(std::string id, std::string source_sha256);

}  // namespace qm::optimization
