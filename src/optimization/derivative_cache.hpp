#pragma once
// The derivative cache: one folder per (source, profile, optimizer), named by a digest of those
// inputs and verified against its manifest before each use. New entries are built in a ".tmp-"
// work folder and appear under their key in one rename; after each fresh run the oldest entries
// go until the total fits the bound. It also holds the optimizer permits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "async/semaphore.hpp"
#include "expected/expected.hpp"
#include "optimization/cache_manifest.hpp"
#include "optimization/profile.hpp"
#include "optimization/snapshot_run.hpp"

namespace qm::optimization {

struct CacheError {
  std::string message;
};

class DerivativeCache {
 public:
  DerivativeCache(std::filesystem::path root, std::uint64_t bound, std::size_t concurrency)
      : root_(std::move(root)), bound_(bound), permits_(concurrency) {}

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t bound() const { return bound_; }
  // Fair: waiters get the permit in arrival order.
  async::AsyncSemaphore& permits() { return permits_; }

 private:
  std::filesystem::path root_;
  std::uint64_t bound_;
  async::AsyncSemaphore permits_;
};

// Concurrency 1 or 2, a positive bound; creates the root.
Expected<std::shared_ptr<DerivativeCache>, CacheError> create_optimization_cache(std::filesystem::path root,
                                                                                 std::uint64_t bound,
                                                                                 std::size_t concurrency);

std::string compute_optimization_cache_key(std::string_view source_sha256,
                                           std::string_view configuration_text,
                                           std::string_view optimizer_identity);

Expected<CacheFile, CacheError> describe_cache_file(const std::filesystem::path& folder,
                                                    std::string_view name);

Expected<void, CacheError> write_cache_manifest(const std::filesystem::path& folder,
                                                std::string_view source_sha256,
                                                std::string_view config_sha256,
                                                std::string_view optimizer_identity);

// The manifest matches the inputs and both files; the metrics read back.
Expected<OptimizationMetrics, CacheError> load_cached_derivative(const std::filesystem::path& folder,
                                                                 std::string_view source_sha256,
                                                                 std::string_view config_sha256,
                                                                 std::string_view optimizer_identity);

// A work folder named ".tmp-<key>-<uuid>" in the cache root, for one run's entry.
Expected<std::filesystem::path, CacheError> create_cache_temp_dir(const DerivativeCache& cache,
                                                                  std::string_view key);

// Whether `name` is one that create_cache_temp_dir gives: what a crash leaves in the cache root.
bool is_cache_work_folder_name(std::string_view name);

// The work folder becomes the entry; when another run committed the key first, that entry stays
// and the work folder goes.
Expected<std::filesystem::path, CacheError> commit_cache_entry(const DerivativeCache& cache,
                                                               std::string_view key,
                                                               const std::filesystem::path& work_folder);

// Oldest entries first until the total fits; `keep` (the entry this run just committed) is never
// removed, so the job that made it can still point at it.
Expected<void, CacheError> prune_optimization_cache(const DerivativeCache& cache,
                                                    const std::filesystem::path& keep = {});

Expected<std::uint64_t, CacheError> measure_directory_size(const std::filesystem::path& folder);

void discard_directory(const std::filesystem::path& folder);

}  // namespace qm::optimization
