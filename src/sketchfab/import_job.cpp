#include "sketchfab/import_job.hpp"

#include <cmath>
#include <utility>

#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

std::string_view import_job_state_name(ImportJobState state) {
  switch (state) {
    case ImportJobState::Queued:
      return "queued";
    case ImportJobState::Authorizing:
      return "authorizing";
    case ImportJobState::Downloading:
      return "downloading";
    case ImportJobState::Validating:
      return "validating";
    case ImportJobState::Writing:
      return "writing";
    case ImportJobState::Completed:
      return "completed";
    case ImportJobState::Cancelled:
      return "cancelled";
    case ImportJobState::Failed:
      return "failed";
  }
  return "failed";
}

Expected<std::string, std::string> ImportJob::to_json() const {
  std::string out;
  json::Writer writer(out);
  const auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    writer.key(key);
    if (value) {
      writer.string(*value);
    } else {
      writer.null();
    }
  };
  writer.begin_object();
  writer.key("id");
  writer.string(id);
  writer.key("sourceUid");
  writer.string(source_uid);
  writer.key("state");
  writer.string(import_job_state_name(state));
  writer.key("progress");
  if (std::isfinite(progress)) {
    writer.raw(json::float_text(progress));
  } else {
    writer.null();
  }
  std::optional<std::string> path_text;
  if (output_path) {
    path_text = output_path->string();
    if (!text::is_valid_utf8(*path_text))
      return Unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  optional_text("outputPath", path_text);
  optional_text("sourceSha256", source_sha256);
  optional_text("error", error);
  writer.end_object();
  return out;
}

ImportJob new_import_job(std::string id, std::string source_uid) {
  ImportJob job;
  job.id = std::move(id);
  job.source_uid = std::move(source_uid);
  return job;
}

}  // namespace qm::sketchfab
