#include "optimization/job.hpp"

#include <cmath>
#include <utility>

#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace qm::optimization {

std::string_view optimization_job_state_name(OptimizationJobState state) {
  switch (state) {
    case OptimizationJobState::Queued:
      return "queued";
    case OptimizationJobState::Running:
      return "running";
    case OptimizationJobState::Validating:
      return "validating";
    case OptimizationJobState::Completed:
      return "completed";
    case OptimizationJobState::Blocked:
      return "blocked";
    case OptimizationJobState::Cancelled:
      return "cancelled";
    case OptimizationJobState::Failed:
      return "failed";
  }
  return "failed";
}

Expected<std::string, std::string> OptimizationJob::to_json() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("id");
  writer.string(id);
  writer.key("sourceSha256");
  writer.string(source_sha256);
  writer.key("state");
  writer.string(optimization_job_state_name(state));
  writer.key("progress");
  if (std::isfinite(progress)) {
    writer.raw(json::float_text(progress));
  } else {
    writer.null();
  }
  writer.key("derivativePath");
  if (derivative_path) {
    const std::string text = derivative_path->string();
    if (!text::is_valid_utf8(text)) return Unexpected(std::string("path contains invalid UTF-8 characters"));
    writer.string(text);
  } else {
    writer.null();
  }
  writer.key("metrics");
  if (metrics) {
    writer.raw(metrics->to_json());
  } else {
    writer.null();
  }
  writer.key("violations");
  writer.begin_array();
  for (const std::string& violation : violations) writer.string(violation);
  writer.end_array();
  writer.key("error");
  if (error) {
    writer.string(*error);
  } else {
    writer.null();
  }
  writer.key("cacheHit");
  writer.boolean(cache_hit);
  writer.end_object();
  return out;
}

OptimizationJob new_optimization_job(std::string id, std::string source_sha256) {
  OptimizationJob job;
  job.id = std::move(id);
  job.source_sha256 = std::move(source_sha256);
  return job;
}

}  // namespace qm::optimization
