#include "sketchfab/import_runner.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/client/http_client.hpp"
#include "platform/mkstemp_name.hpp"
#include "sketchfab/api_error.hpp"
#include "sketchfab/model_check.hpp"
#include "sketchfab/routes.hpp"
#include "sketchfab/transport.hpp"
#include "text/sha256.hpp"
#include "text/uuid.hpp"

namespace qm::sketchfab {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kProviderTimeLimit{15'000};
constexpr std::uint64_t kModelSizeBound = 2 * 1024 * 1024;
constexpr std::uint64_t kDownloadInformationSizeBound = 512 * 1024;
constexpr std::uint64_t kSmallestSizeBound = 1024;

const char* const kBackgroundTaskFailed = "background task failed";

// Runs `work` on the blocking pool, or inline when the state has none.
template <class Work>
asio::awaitable<async::BlockingResult<Work>> off_request_path(const SketchfabLocalState& state, Work work) {
  if (state.runtime.blocking)
    co_return co_await async::run_blocking(*state.runtime.blocking, std::move(work));
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      work();
      co_return async::BlockingResult<Work>();
    } else {
      co_return work();
    }
  } catch (const std::exception& failure) {
    co_return Unexpected(async::JoinError{async::JoinError::Kind::Failed, failure.what()});
  }
}

SecretText copy_token(const SecretText& token) {
  std::string copy(token.view());
  return SecretText::take(copy);
}

// A file whose bytes are mapped read-only, so that checking and hashing a 512 MiB archive takes no
// heap of its own.
class MappedFile {
 public:
  static Expected<MappedFile, std::string> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected(std::string(std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      return Unexpected(std::string(std::strerror(error)));
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    if (file.size_ > 0) {
      void* mapped = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        return Unexpected(std::string(std::strerror(error)));
      }
      file.data_ = static_cast<const char*>(mapped);
    }
    ::close(fd);
    return file;
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view() : std::string_view(data_, size_);
  }

 private:
  MappedFile() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

constexpr std::string_view kDownloadPrefix = ".download-";
constexpr std::string_view kAttributionFile = "attribution.json";

// The downloaded archive until it is renamed into place; removed on every other way out, a stop of
// the service included.
class DownloadFile {
 public:
  explicit DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  void placed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

std::string os_error_text(const std::error_code& error) { return error.message(); }

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const int flushed = ::fsync(fd);
  const std::error_code error = flushed != 0 ? last_error() : std::error_code();
  ::close(fd);
  return error;
}

// Writes `bytes` to a file of its own beside `target`, flushes it and renames it over `target`, so
// a reader (or a crash) sees the old file or the new one, never part of one. Two jobs writing the
// same target at once each use their own temporary file.
std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes) {
  std::string pattern = platform::mkstemp_template(target.string());
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return last_error();
  const std::filesystem::path temporary = pattern;
  const auto fail = [&](std::error_code error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return error;
  };
  ::fchmod(fd, 0644);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return fail(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(last_error());
  std::error_code renamed;
  std::filesystem::rename(temporary, target, renamed);
  if (renamed) return fail(renamed);
  return flush_folder(target.parent_path());
}

// The metadata steps (1 to 5): what the run needs before its working record exists.
struct ArchiveSource {
  SketchfabModelSummary model;
  ProviderRequest archive;
};

asio::awaitable<Expected<ArchiveSource, ProviderError>> resolve_archive_source(
    const SketchfabLocalState& state, const StartImport& request) {
  if (request.expected_max_bytes && *request.expected_max_bytes < kSmallestSizeBound) {
    co_return Unexpected(ProviderError{"requested size bound is too small"});
  }
  auto token = resolve_sketchfab_token(state.token_sources);
  if (!token) co_return Unexpected(std::move(token).error());

  auto model_request = build_sketchfab_model_request(request.asset_uid, copy_token(*token), "");
  if (!model_request) co_return Unexpected(std::move(model_request).error());
  auto model_answer =
      co_await send_sketchfab_request(state.client, *model_request, kProviderTimeLimit, kModelSizeBound);
  if (!model_answer) co_return Unexpected(std::move(model_answer).error());
  if (auto refused = check_provider_status(model_answer->status))
    co_return Unexpected(ProviderError{refused->message});
  // (Work is named, never a temporary inside co_await: g++ 12 destroys such temporaries twice.)
  auto read_model = [body = std::move(model_answer->body)]() -> ProviderResult<SketchfabModelSummary> {
    auto parsed = json::parse(body);
    if (!parsed) return Unexpected(ProviderError{parsed.error().display()});
    return parse_sketchfab_model(*parsed);
  };
  auto model = co_await off_request_path(state, std::move(read_model));
  if (!model) co_return Unexpected(ProviderError{kBackgroundTaskFailed});
  if (!*model) co_return Unexpected(std::move(*model).error());

  auto information_request =
      build_sketchfab_model_request(request.asset_uid, copy_token(*token), "/download");
  if (!information_request) co_return Unexpected(std::move(information_request).error());
  auto information = co_await send_sketchfab_request(state.client, *information_request, kProviderTimeLimit,
                                                     kDownloadInformationSizeBound);
  if (!information) co_return Unexpected(std::move(information).error());
  if (auto refused = check_provider_status(information->status))
    co_return Unexpected(ProviderError{refused->message});
  auto read_information = [body = std::move(information->body)] { return select_download_archive_url(body); };
  auto archive_url = co_await off_request_path(state, std::move(read_information));
  if (!archive_url) co_return Unexpected(ProviderError{kBackgroundTaskFailed});
  if (!*archive_url) co_return Unexpected(std::move(*archive_url).error());

  auto archive = build_sketchfab_download_request(**archive_url, std::move(token).value());
  if (!archive) co_return Unexpected(std::move(archive).error());
  co_return ArchiveSource{std::move(model->value()), std::move(archive).value()};
}

void at_stage(const SketchfabLocalState& state, ImportStage stage, const CancelFlag& cancel) {
  if (state.runtime.seams.at_stage) state.runtime.seams.at_stage(stage, *cancel);
}

std::error_code write_fault(const SketchfabLocalState& state, ImportWriteStep step) {
  if (state.runtime.seams.write_fault) return state.runtime.seams.write_fault(step);
  return {};
}

// What was checked and where it belongs.
struct CheckedArchive {
  std::string sha256;
};

}  // namespace

ImportAttribution ImportAttribution::from_model(const SketchfabModelSummary& model, std::string sha256) {
  return {model.uid,
          std::move(sha256),
          model.viewer_url,
          model.author.display_name,
          model.author.profile_url,
          model.license.label,
          model.license.url,
          model.attribution};
}

std::string ImportAttribution::to_json() const {
  std::string out;
  json::Writer writer(out, json::Style::Pretty);
  writer.begin_object();
  const std::pair<const char*, const std::string*> members[] = {
      {"sourceUid", &source_uid},   {"sourceSha256", &source_sha256}, {"sourceUrl", &source_url},
      {"authorName", &author_name}, {"authorUrl", &author_url},       {"licenseName", &license_name},
      {"licenseUrl", &license_url}, {"attribution", &attribution}};
  for (const auto& [key, value] : members) {
    writer.key(key);
    writer.string(*value);
  }
  writer.end_object();
  return out;
}

bool is_import_download_name(std::string_view name) {
  // Job ids are lowercase hyphenated UUIDs (the start route makes them).
  const std::size_t download_size = kDownloadPrefix.size() + 36;
  if (!name.starts_with(kDownloadPrefix) || name.size() < download_size) return false;
  const std::string_view download = name.substr(0, download_size);
  const std::string_view job_id = download.substr(kDownloadPrefix.size());
  const auto parsed = text::Uuid::parse(job_id);
  if (!parsed || parsed->to_string() != job_id) return false;
  return name.size() == download_size || net::is_download_temporary_name(name, download);
}

bool is_attribution_temporary_name(std::string_view name) {
  return platform::is_mkstemp_name_of(name, kAttributionFile);
}

std::string import_error_to_message(std::string_view text) { return client_error_text(text); }

std::string hex_encode(std::string_view bytes) {
  return text::to_hex_lower(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

asio::awaitable<Expected<ImportJob, ProviderError>> run_sketchfab_import(
    std::shared_ptr<const SketchfabLocalState> state, std::string job_id, StartImport request,
    CancelFlag cancel) {
  auto source = co_await resolve_archive_source(*state, request);
  if (!source) co_return Unexpected(std::move(source).error());

  ImportJob record = new_import_job("", source->model.uid);
  // Steps after the working record exists end here: the flag, read now, decides between
  // cancelled and failed whatever the error was.
  const auto stopped = [&](std::string message) {
    if (cancel->load()) {
      record.state = ImportJobState::Cancelled;
      record.error.reset();
    } else {
      record.state = ImportJobState::Failed;
      record.error = import_error_to_message(message);
    }
    return record;
  };

  auto permit = co_await state->import.download_permits->acquire();
  at_stage(*state, ImportStage::PermitHeld, cancel);
  if (cancel->load()) co_return stopped("cancelled");

  record.state = ImportJobState::Downloading;
  record.progress = 0.15F;
  const std::filesystem::path imports = state->import.imports_folder;
  auto make_imports = [imports] {
    std::error_code error;
    std::filesystem::create_directories(imports, error);
    return error;
  };
  auto folder_made = co_await off_request_path(*state, std::move(make_imports));
  if (!folder_made) co_return stopped(kBackgroundTaskFailed);
  if (*folder_made) co_return stopped(os_error_text(*folder_made));
  // The job's own name: concurrent jobs never share a download file.
  DownloadFile download(imports / (std::string(kDownloadPrefix) + job_id));
  std::filesystem::path download_path = download.path();
  // The download's file work runs on the blocking pool; a state built without one (tests of the
  // other routes) gets a pool of its own for this download.
  std::shared_ptr<async::BlockingPool> file_pool =
      state->runtime.blocking ? state->runtime.blocking : std::make_shared<async::BlockingPool>(1);
  auto answer = co_await download_sketchfab_request(
      state->client, source->archive, state->import.archive_time_limit, state->import.max_archive_bytes,
      std::move(download_path), file_pool);
  if (!answer) co_return stopped(answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    co_return stopped("provider download failed (" + std::to_string(answer->status) + ")");
  }
  at_stage(*state, ImportStage::Downloaded, cancel);
  if (cancel->load()) co_return stopped("cancelled");

  record.state = ImportJobState::Validating;
  record.progress = 0.6F;
  auto check = [path = download.path(),
                type = answer->content_type]() -> Expected<CheckedArchive, std::string> {
    auto file = MappedFile::open(path);
    if (!file) return Unexpected(std::move(file).error());
    if (auto verdict = extract_downloaded_model(file->bytes(), type); !verdict) {
      return Unexpected(std::move(verdict).error().message);
    }
    text::Sha256 digest;
    digest.update(file->bytes());
    return CheckedArchive{digest.finish_hex()};
  };
  auto checked = co_await off_request_path(*state, std::move(check));
  if (!checked) co_return stopped(kBackgroundTaskFailed);
  if (!*checked) co_return stopped(checked->error());
  const std::string sha256 = checked->value().sha256;
  const std::filesystem::path output = imports / sha256;
  auto make_output = [output] {
    std::error_code error;
    std::filesystem::create_directories(output, error);
    return error;
  };
  auto output_made = co_await off_request_path(*state, std::move(make_output));
  if (!output_made) co_return stopped(kBackgroundTaskFailed);
  if (*output_made) co_return stopped(os_error_text(*output_made));
  at_stage(*state, ImportStage::FolderCreated, cancel);
  if (cancel->load()) co_return stopped("cancelled");

  record.state = ImportJobState::Writing;
  record.progress = 0.8F;
  at_stage(*state, ImportStage::Writing, cancel);
  const std::string attribution = ImportAttribution::from_model(source->model, sha256).to_json();
  auto place = [&]() -> std::error_code {
    if (auto fault = write_fault(*state, ImportWriteStep::PlaceArchive)) return fault;
    // The whole, checked download takes the place of source.archive in one step.
    std::error_code error;
    std::filesystem::rename(download.path(), output / "source.archive", error);
    if (error) return error;
    download.placed();
    if (auto flushed = flush_folder(output)) return flushed;
    if (auto fault = write_fault(*state, ImportWriteStep::WriteAttribution)) return fault;
    return replace_file(output / kAttributionFile, attribution);
  };
  auto written = co_await off_request_path(*state, std::move(place));
  if (!written) co_return stopped(kBackgroundTaskFailed);
  if (*written) co_return stopped(os_error_text(*written));

  record.state = ImportJobState::Completed;
  record.progress = 1.0F;
  record.output_path = output;
  record.source_sha256 = sha256;
  co_return record;
}

asio::awaitable<void> run_sketchfab_import_task(std::shared_ptr<const SketchfabLocalState> state,
                                                std::string job_id, StartImport request, CancelFlag cancel) {
  auto outcome = co_await run_sketchfab_import(state, job_id, std::move(request), cancel);
  ImportJob final_record;
  if (outcome) {
    final_record = std::move(outcome).value();
  } else {
    final_record = new_import_job(job_id, "");
    final_record.state = ImportJobState::Failed;
    final_record.error = import_error_to_message(outcome.error().message);
  }
  final_record.id = job_id;
  co_await state->import_jobs.finish(job_id, std::move(final_record));
}

}  // namespace qm::sketchfab
