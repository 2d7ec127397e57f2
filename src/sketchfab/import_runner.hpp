#pragma once
// One import job: resolve the token, fetch the model's metadata and download information, download
// the archive to a file of its own in the imports folder, check it, and file it under the folder
// named by its SHA-256 with an attribution record beside it. The job table shows "queued" until
// the task stores its final record: completed, cancelled (the flag was seen) or failed.
//
//   auto flag = co_await state->import_jobs.start(id, new_import_job(id, request.asset_uid));
//   tasks->spawn(run_sketchfab_import_task(state, id, request, flag));
//
// Nothing of an archive is ever torn: the download is renamed into place only when it is whole and
// checked, and attribution.json is written beside itself and renamed likewise. Inflating, hashing,
// JSON parsing and every file operation run on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "sketchfab/import_job.hpp"
#include "sketchfab/job_table.hpp"
#include "sketchfab/local_state.hpp"
#include "sketchfab/models.hpp"

namespace qm::sketchfab {

// The start request's body.
struct StartImport {
  std::string asset_uid;
  std::optional<std::uint64_t> expected_max_bytes;
};

// The record written beside a stored archive as attribution.json, every member a string.
struct ImportAttribution {
  std::string source_uid;
  std::string source_sha256;
  std::string source_url;
  std::string author_name;
  std::string author_url;
  std::string license_name;
  std::string license_url;
  std::string attribution;

  static ImportAttribution from_model(const SketchfabModelSummary& model, std::string sha256);
  // Two-space indentation, no line break after the closing brace.
  std::string to_json() const;
};

// What a crash during an import leaves in the imports folder: a job's download file
// (".download-<job id>") or the temporary the HTTP client streams it into.
bool is_import_download_name(std::string_view name);
// What a crash leaves beside a stored archive: the temporary attribution.json is written to.
bool is_attribution_temporary_name(std::string_view name);

// A job's failure text: CR and LF become spaces, at most 240 characters.
std::string import_error_to_message(std::string_view text);

// Two lowercase hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);

// The run itself: a completed, cancelled or failed record (its id left empty), or the error of a
// step before the working record exists (token, metadata, download information, archive URL).
boost::asio::awaitable<Expected<ImportJob, ProviderError>> run_sketchfab_import(
    std::shared_ptr<const SketchfabLocalState> state, std::string job_id, StartImport request,
    CancelFlag cancel);

// The task: runs the import, stores the final record under `job_id`, then drops the cancel flag.
boost::asio::awaitable<void> run_sketchfab_import_task(std::shared_ptr<const SketchfabLocalState> state,
                                                       std::string job_id, StartImport request,
                                                       CancelFlag cancel);

}  // namespace qm::sketchfab
