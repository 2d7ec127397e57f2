#pragma once
// The import job record every import endpoint answers with, and its JSON form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"

namespace qm::sketchfab {

// Written by name; "authorizing" belongs to the vocabulary but no job enters it.
enum class ImportJobState {
  Queued,
  Authorizing,
  Downloading,
  Validating,
  Writing,
  Completed,
  Cancelled,
  Failed
};

std::string_view import_job_state_name(ImportJobState state);

struct ImportJob {
  std::string id;          // lowercase version 4 UUID; the key in the job table
  std::string source_uid;  // the model uid ("" for a job that failed before it knew one)
  ImportJobState state = ImportJobState::Queued;
  float progress = 0.0F;  // 0.0, 0.15, 0.6, 0.8, 1.0
  std::optional<std::filesystem::path> output_path;
  std::optional<std::string> source_sha256;
  std::optional<std::string> error;

  // All seven keys in declared order, null for absent values, progress in the shortest text that
  // reads back as the same 32-bit float ("0.0", "0.15"). Fails with "path contains invalid UTF-8
  // characters" for an output path that is not UTF-8.
  Expected<std::string, std::string> to_json() const;
};

// The record the start endpoint stores before the job's task exists.
ImportJob new_import_job(std::string id, std::string source_uid);

}  // namespace qm::sketchfab
