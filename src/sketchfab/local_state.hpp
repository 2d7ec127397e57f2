#pragma once
// The state the search, model and import routes share instead of the application state: the
// provider's HTTP client, the import configuration with its download permits, the import-job
// table with its cancel flags, and where the token comes from. Built once at start-up; nothing of
// it is stored, so a restart forgets every job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "async/blocking_pool.hpp"
#include "async/semaphore.hpp"
#include "async/task_group.hpp"
#include "expected/expected.hpp"
#include "net/client/http_client.hpp"
#include "sketchfab/api_error.hpp"
#include "sketchfab/import_job.hpp"
#include "sketchfab/job_table.hpp"
#include "sketchfab/token.hpp"

namespace qm::sketchfab {

struct SketchfabImportConfig {
  std::filesystem::path imports_folder;  // not created here
  std::uint64_t max_archive_bytes = 512ULL * 1024 * 1024;
  std::chrono::milliseconds archive_time_limit{120'000};
  // At most two imports download and check archives at once; shared by every import task.
  std::shared_ptr<async::AsyncSemaphore> download_permits;
};

// Where in an import a test may step in (through ImportSeams).
enum class ImportStage {
  PermitHeld,     // a download permit is held; the first cancellation check comes next
  Downloaded,     // the archive is on disk; the second check comes next
  FolderCreated,  // the digest's folder exists; the third check comes next
  Writing,        // past the last check: the files are being put in place
};

// The file steps of an import's writing, in order.
enum class ImportWriteStep { PlaceArchive, WriteAttribution };

// Test seams; production leaves them empty. `at_stage` is called on the job's task with the job's
// cancel flag; `write_fault` runs inside the blocking work before each step and may return an error
// (the step fails with it) or throw (the work dies, as in a crash of the writer).
struct ImportSeams {
  std::function<void(ImportStage, std::atomic<bool>& cancel)> at_stage;
  std::function<std::error_code(ImportWriteStep)> write_fault;
};

// What the import tasks run on: the task group that the service's stop cancels and awaits, and the
// blocking pool for inflating, hashing, parsing and file work. Without them (tests of the other
// routes) a task runs detached on the request's executor and blocking work runs inline.
struct ImportRuntime {
  std::shared_ptr<async::TaskGroup> tasks = nullptr;
  std::shared_ptr<async::BlockingPool> blocking = nullptr;
  ImportSeams seams = {};
};

struct SketchfabLocalState {
  SketchfabLocalState(net::HttpClient client, SketchfabImportConfig import, TokenSources token_sources)
      : client(std::move(client)), import(std::move(import)), token_sources(std::move(token_sources)) {}

  net::HttpClient client;
  SketchfabImportConfig import;
  // Handlers and tasks hold the state as const; the table is the part they change, under its locks.
  mutable JobTable<ImportJob> import_jobs;
  TokenSources token_sources;
  ImportRuntime runtime;
};

// What the state is built from besides the imports folder.
struct SketchfabStateOptions {
  TokenSources token_sources;
  net::HttpClientOptions client = {};  // default outside tests
  ImportRuntime runtime = {};
};

// Fails only when the provider's client cannot be built: 502 with the client's text cleaned.
Expected<std::shared_ptr<SketchfabLocalState>, OptimizationApiError> init_sketchfab_state(
    std::filesystem::path imports_folder, SketchfabStateOptions options);

// ApiError { status: 502, message: "..." } — the record the start-up failure text shows.
std::string api_error_debug(const OptimizationApiError& error);

}  // namespace qm::sketchfab
