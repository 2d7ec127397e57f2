#pragma once
// The state the search, model and import routes share instead of the application state: the
// provider's HTTP client, the import configuration with its download permits, the import-job
// table with its cancel flags, and where the token comes from. Built once at start-up; nothing of
// it is stored, so a restart forgets every job.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "async/semaphore.hpp"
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

struct SketchfabLocalState {
  SketchfabLocalState(net::HttpClient client, SketchfabImportConfig import, TokenSources token_sources)
      : client(std::move(client)), import(std::move(import)), token_sources(std::move(token_sources)) {}

  net::HttpClient client;
  SketchfabImportConfig import;
  JobTable<ImportJob> import_jobs;
  TokenSources token_sources;
};

// What the state is built from besides the imports folder.
struct SketchfabStateOptions {
  TokenSources token_sources;
  net::HttpClientOptions client = {};  // default outside tests
};

// Fails only when the provider's client cannot be built: 502 with the client's text cleaned.
Expected<std::shared_ptr<SketchfabLocalState>, OptimizationApiError> init_sketchfab_state(
    std::filesystem::path imports_folder, SketchfabStateOptions options);

// ApiError { status: 502, message: "..." } — the record the start-up failure text shows.
std::string api_error_debug(const OptimizationApiError& error);

}  // namespace qm::sketchfab
