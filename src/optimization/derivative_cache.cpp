#include "optimization/derivative_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "json/record.hpp"
#include "platform/regular_file.hpp"
#include "text/sha256.hpp"
#include "text/uuid.hpp"

namespace qm::optimization {

namespace fs = std::filesystem;

namespace {

using Failure = Unexpected<CacheError>;

CacheError from_code(const std::error_code& ec) { return CacheError{ec.message()}; }
CacheError from_errno(int code) { return CacheError{std::strerror(code)}; }

Expected<std::string, CacheError> read_whole(const fs::path& path) {
  auto bytes = platform::read_regular_file(path);
  if (!bytes) return Failure(CacheError{bytes.error().message()});
  return std::move(bytes).value();
}

bool is_cache_key(std::string_view key) {
  if (key.size() != 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

Expected<std::shared_ptr<DerivativeCache>, CacheError> create_optimization_cache(fs::path root,
                                                                                 std::uint64_t bound,
                                                                                 std::size_t concurrency) {
  if (concurrency != 1 && concurrency != 2)
    return Failure(CacheError{"optimizer concurrency must be one or two"});
  if (bound == 0) return Failure(CacheError{"cache bound must be positive"});
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Failure(from_code(ec));
  return std::make_shared<DerivativeCache>(std::move(root), bound, concurrency);
}

std::string compute_optimization_cache_key(std::string_view source_sha256,
                                           std::string_view configuration_text,
                                           std::string_view optimizer_identity) {
  text::Sha256 digest;
  digest.update(std::string_view("quillmere-optimization-cache-v2"));
  digest.update(std::string_view("\0", 1));
  digest.update(source_sha256);
  digest.update(std::string_view("\0", 1));
  digest.update(configuration_text);
  digest.update(std::string_view("\0", 1));
  digest.update(optimizer_identity);
  return digest.finish_hex();
}

Expected<CacheFile, CacheError> describe_cache_file(const fs::path& folder, std::string_view name) {
  auto bytes = read_whole(folder / std::string(name));
  if (!bytes) return Failure(bytes.error());
  return CacheFile{std::string(name), bytes->size(), text::sha256_hex(*bytes)};
}

Expected<void, CacheError> write_cache_manifest(const fs::path& folder, std::string_view source_sha256,
                                                std::string_view config_sha256,
                                                std::string_view optimizer_identity) {
  auto derivative = describe_cache_file(folder, "model.glb");
  if (!derivative) return Failure(derivative.error());
  auto metrics = describe_cache_file(folder, "metrics.json");
  if (!metrics) return Failure(metrics.error());
  const CacheManifest manifest{3,
                               std::string(source_sha256),
                               std::string(config_sha256),
                               std::string(optimizer_identity),
                               std::move(derivative).value(),
                               std::move(metrics).value()};
  const std::string text = write_manifest_json(manifest);
  auto written = platform::write_whole_file(folder / kManifestFile, text);
  if (!written) return Failure(from_code(written.error()));
  return {};
}

Expected<OptimizationMetrics, CacheError> load_cached_derivative(const fs::path& folder,
                                                                 std::string_view source_sha256,
                                                                 std::string_view config_sha256,
                                                                 std::string_view optimizer_identity) {
  auto text = read_whole(folder / kManifestFile);
  if (!text) return Failure(text.error());
  auto manifest = json::from_text<CacheManifest>(*text);
  if (!manifest) return Failure(CacheError{manifest.error().display()});
  if (manifest->schema != 3 || manifest->source_sha256 != source_sha256 ||
      manifest->config_sha256 != config_sha256 || manifest->optimizer_identity != optimizer_identity) {
    return Failure(CacheError{kManifestMismatch});
  }
  auto derivative = describe_cache_file(folder, "model.glb");
  if (!derivative) return Failure(derivative.error());
  if (*derivative != manifest->derivative) return Failure(CacheError{kManifestMismatch});
  auto metrics_file = describe_cache_file(folder, "metrics.json");
  if (!metrics_file) return Failure(metrics_file.error());
  if (*metrics_file != manifest->metrics) return Failure(CacheError{kManifestMismatch});
  auto metrics_text = read_whole(folder / "metrics.json");
  if (!metrics_text) return Failure(metrics_text.error());
  auto metrics = OptimizationMetrics::from_json(*metrics_text);
  if (!metrics) return Failure(CacheError{metrics.error().display()});
  return std::move(metrics).value();
}

bool is_cache_work_folder_name(std::string_view name) {
  const std::string_view prefix = kWorkFolderPrefix;
  constexpr std::size_t kUuidText = 36;
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 64 + 1 + kUuidText) return false;
  name.remove_prefix(prefix.size());
  const std::string_view uuid = name.substr(65);
  const auto parsed = text::Uuid::parse(uuid);
  return is_cache_key(name.substr(0, 64)) && name[64] == '-' && parsed && parsed->to_string() == uuid;
}

Expected<fs::path, CacheError> create_cache_temp_dir(const DerivativeCache& cache, std::string_view key) {
  if (!is_cache_key(key)) return Failure(CacheError{"invalid cache key"});
  const fs::path folder = cache.root() / (std::string(kWorkFolderPrefix) + std::string(key) + "-" +
                                          text::Uuid::random_v4().to_string());
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) {
    return Failure(ec ? from_code(ec) : from_code(std::make_error_code(std::errc::file_exists)));
  }
  return folder;
}

Expected<fs::path, CacheError> commit_cache_entry(const DerivativeCache& cache, std::string_view key,
                                                  const fs::path& work_folder) {
  if (!is_cache_key(key)) return Failure(CacheError{"invalid cache key"});
  const fs::path entry = cache.root() / std::string(key);
  std::error_code ec;
  fs::rename(work_folder, entry, ec);
  if (!ec) return entry;
  std::error_code status_ec;
  const auto status = fs::symlink_status(entry, status_ec);
  if (!status_ec && fs::is_directory(status)) {
    discard_directory(work_folder);
    return entry;
  }
  return Failure(from_code(ec));
}

Expected<std::uint64_t, CacheError> measure_directory_size(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Failure(from_code(ec));
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Failure(from_code(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return Failure(from_code(ec));
    if (fs::is_directory(status)) {
      auto inner = measure_directory_size(it->path());
      if (!inner) return inner;
      total += *inner;
    } else if (fs::is_symlink(status)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) return Failure(from_errno(errno));
      total += static_cast<std::uint64_t>(info.st_size);
    } else {
      const auto size = it->file_size(ec);
      total += ec ? 0 : size;
      ec.clear();
    }
  }
  if (ec) return Failure(from_code(ec));
  return total;
}

Expected<void, CacheError> prune_optimization_cache(const DerivativeCache& cache, const fs::path& keep) {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(cache.root(), ec);
  if (ec) return Failure(from_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Failure(from_code(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return Failure(from_code(ec));
    if (!fs::is_directory(status)) continue;
    if (it->path().filename().string().starts_with(kWorkFolderPrefix)) continue;
    auto size = measure_directory_size(it->path());
    if (!size) return Failure(size.error());
    const auto modified = it->last_write_time(ec);
    if (ec) return Failure(from_code(ec));
    entries.push_back(Entry{it->path(), *size, modified});
  }
  if (ec) return Failure(from_code(ec));
  std::uint64_t total = 0;
  for (const Entry& entry : entries) total += entry.size;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  for (const Entry& entry : entries) {
    if (total <= cache.bound()) break;
    if (!keep.empty() && entry.path == keep) continue;
    fs::remove_all(entry.path, ec);
    if (ec) return Failure(from_code(ec));
    total -= std::min(total, entry.size);
  }
  return {};
}

void discard_directory(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace qm::optimization
