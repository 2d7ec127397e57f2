#include "optimization/runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/regular_file.hpp"
#include "sketchfab/api_error.hpp"
#include "text/sha256.hpp"

namespace qm::optimization {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kRunWatchInterval{50};

std::optional<std::string> read_whole(const fs::path& path, std::string* error_text = nullptr) {
  auto bytes = platform::read_regular_file(path);
  if (!bytes) {
    if (error_text != nullptr) *error_text = bytes.error().message();
    return std::nullopt;
  }
  return std::move(bytes).value();
}

void fail(OptimizationJob& job, std::string_view text) {
  job.state = OptimizationJobState::Failed;
  job.error = sketchfab::client_error_text(text);
}

void settle(OptimizationJob& job, const fs::path& entry, const OptimizationMetrics& metrics,
            const OptimizationProfile& profile, bool cache_hit) {
  job.violations = evaluate_optimization_budgets(metrics, profile);
  job.metrics = metrics;
  job.derivative_path = entry;
  job.progress = 1.0F;
  job.cache_hit = cache_hit;
  job.state = job.violations.empty() ? OptimizationJobState::Completed : OptimizationJobState::Blocked;
}

using RunResult = Expected<OptimizationMetrics, RunError>;

// What the optimizer run hands back to the task that waits for it.
struct RunHandoff {
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};
  std::optional<RunResult> result;
  std::optional<std::string> abnormal_end;
};

// Runs the optimizer on the blocking pool and waits for it in short steps, so a stop of the
// service reaches the run (its process group is killed) instead of waiting out the time limit.
asio::awaitable<std::shared_ptr<RunHandoff>> run_on_pool(const OptimizationLocalState& state,
                                                         fs::path source_copy, fs::path work_folder,
                                                         OptimizationProfile profile,
                                                         sketchfab::CancelFlag cancel) {
  auto handoff = std::make_shared<RunHandoff>();
  auto work = [command = state.command, source_copy, work_folder, profile, cancel, handoff] {
    return run_optimizer_in_snapshot(command, source_copy, work_folder, profile, *cancel, &handoff->stop);
  };
  if (!state.runtime.blocking) {
    handoff->result = work();
    handoff->done = true;
    co_return handoff;
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [pool = state.runtime.blocking, work = std::move(work), handoff]() mutable -> asio::awaitable<void> {
        auto ended = co_await async::run_blocking(*pool, std::move(work));
        if (ended) {
          handoff->result = std::move(ended).value();
        } else {
          handoff->abnormal_end = ended.error().message();
        }
        handoff->done = true;
      },
      asio::detached);

  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(executor);
  while (!handoff->done.load()) {
    timer.expires_after(kRunWatchInterval);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A stop that came while no wait was in flight cancels nothing, but the state keeps it.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (waited || cancellation.cancelled() != asio::cancellation_type::none) {
      // The service is stopping: end the run, then go on to the job's end as usual.
      handoff->stop = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  co_return handoff;
}

// File work (the source is read and hashed whole, hundreds of megabytes) runs on the blocking pool,
// never on the threads that answer requests; without a pool (tests) it runs in place. The error is
// the pool's description of work that did not run to its end.
template <class Work>
asio::awaitable<Expected<std::invoke_result_t<Work&>, std::string>> on_blocking_pool(
    const OptimizationLocalState& state, Work work) {
  if (!state.runtime.blocking) co_return work();
  auto ended = co_await async::run_blocking(*state.runtime.blocking, std::move(work));
  if (!ended) co_return Unexpected(ended.error().message());
  co_return std::move(ended).value();
}

// A verified cache entry's metrics, none when there is no usable entry, or why the job fails.
using Lookup = Expected<std::optional<OptimizationMetrics>, std::string>;

// The runner's own copy of the source, checked against its digest once more; the error text when
// it cannot be made.
std::optional<std::string> copy_source(const fs::path& source_path, const std::string& source_sha256,
                                       const fs::path& copy) {
  std::error_code ec;
  fs::create_directories(copy.parent_path(), ec);
  if (ec) return ec.message();
  std::string read_error;
  auto again = read_whole(source_path, &read_error);
  if (!again) return read_error;
  if (text::sha256_hex(*again) != source_sha256) return "source changed before optimizer snapshot";
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  out.write(again->data(), static_cast<std::streamsize>(again->size()));
  out.close();
  if (!out) return "cannot write " + copy.filename().string();
  return std::nullopt;
}

struct CommittedRun {
  fs::path entry;
  OptimizationMetrics metrics;
};

// The run's folder becomes the key's entry once its manifest is written and verified, and the
// committed entry is verified again. The work folder is discarded on every failure before the
// commit; after it, a failed check leaves the entry for a later lookup to remove.
Expected<CommittedRun, std::string> commit_run(const DerivativeCache& cache, const std::string& key,
                                               const fs::path& work_folder, const std::string& source_sha256,
                                               const std::string& config_sha256,
                                               const std::string& identity) {
  const auto discard_and_fail = [&](const std::string& text) {
    discard_directory(work_folder);
    return Unexpected(text);
  };
  if (auto manifest = write_cache_manifest(work_folder, source_sha256, config_sha256, identity); !manifest)
    return discard_and_fail(manifest.error().message);
  if (auto verified = load_cached_derivative(work_folder, source_sha256, config_sha256, identity); !verified)
    return discard_and_fail(verified.error().message);
  auto committed = commit_cache_entry(cache, key, work_folder);
  if (!committed) return discard_and_fail(committed.error().message);
  auto final_check = load_cached_derivative(*committed, source_sha256, config_sha256, identity);
  if (!final_check) return Unexpected(final_check.error().message);
  // The entry this run committed stays even when it alone exceeds the bound: the job points at it.
  (void)prune_optimization_cache(cache, *committed);
  return CommittedRun{*committed, *final_check};
}

}  // namespace

std::vector<std::string> evaluate_optimization_budgets(const OptimizationMetrics& metrics,
                                                       const OptimizationProfile& profile) {
  std::vector<std::string> violations;
  if (metrics.max_texture_dimension > profile.max_texture_dimension)
    violations.emplace_back("textures exceed 2048px");
  if (!metrics.has_generated_lods) violations.emplace_back("generated LODs are required");
  if (metrics.visible_triangles > profile.max_visible_triangles) {
    violations.emplace_back("visible triangles exceed 1,000,000");
  }
  if (metrics.texture_bytes > profile.max_texture_bytes) violations.emplace_back("textures exceed 512MB");
  return violations;
}

asio::awaitable<void> run_optimization_job(std::shared_ptr<const OptimizationLocalState> state,
                                           std::string id, std::string source_sha256,
                                           sketchfab::CancelFlag cancel) {
  const fs::path source_path = state->source_root / source_sha256 / "source.archive";
  const OptimizationProfile profile;
  OptimizationJob job = new_optimization_job(id, source_sha256);
  const std::string config_text = configuration_text(profile);
  const std::string config_sha256 = text::sha256_hex(config_text);
  const std::string identity = format_optimizer_identity(state->command);
  const std::string key = compute_optimization_cache_key(source_sha256, config_text, identity);
  const fs::path entry = state->cache->root() / key;

  // The source's identity, then a cache lookup: a verified hit is the job's result.
  auto looked_up = co_await on_blocking_pool(*state, [&]() -> Lookup {
    const auto source = read_whole(source_path);
    if (!source || text::sha256_hex(*source) != source_sha256) {
      return Lookup{Unexpected(std::string("source identity does not match its hash"))};
    }
    std::error_code ec;
    if (!fs::exists(entry, ec)) return Lookup{};
    auto cached = load_cached_derivative(entry, source_sha256, config_sha256, identity);
    if (cached) return Lookup{std::move(cached).value()};
    discard_directory(entry);
    return Lookup{};
  });
  bool done = true;
  if (!looked_up) {
    fail(job, looked_up.error());
  } else if (!*looked_up) {
    fail(job, looked_up->error());
  } else if (auto& hit = looked_up->value()) {
    settle(job, entry, *hit, profile, true);
  } else {
    done = false;
  }

  if (!done) {
    auto permit = co_await state->cache->permits().acquire();
    if (cancel->load()) {
      job.state = OptimizationJobState::Cancelled;
    } else if (auto work = create_cache_temp_dir(*state->cache, key); !work) {
      fail(job, work.error().message);
    } else {
      const fs::path work_folder = *work;
      job.state = OptimizationJobState::Running;
      job.progress = 0.2F;
      const auto discard_and_fail = [&](std::string_view text) {
        discard_directory(work_folder);
        fail(job, text);
      };
      const fs::path copy = work_folder / "runner-immutable-snapshot" / "source.glb";
      auto copied =
          co_await on_blocking_pool(*state, [&] { return copy_source(source_path, source_sha256, copy); });
      if (!copied) {
        discard_and_fail(copied.error());
      } else if (*copied) {
        discard_and_fail(**copied);
      } else {
        auto handoff = co_await run_on_pool(*state, copy, work_folder, profile, cancel);
        if (cancel->load()) {
          discard_directory(work_folder);
          job.state = OptimizationJobState::Cancelled;
        } else if (handoff->abnormal_end) {
          discard_and_fail(*handoff->abnormal_end);
        } else if (!*handoff->result) {
          discard_and_fail(handoff->result->error().message);
        } else {
          auto committed = co_await on_blocking_pool(*state, [&] {
            return commit_run(*state->cache, key, work_folder, source_sha256, config_sha256, identity);
          });
          if (!committed) {
            discard_and_fail(committed.error());
          } else if (!*committed) {
            fail(job, committed->error());
          } else {
            settle(job, (*committed)->entry, (*committed)->metrics, profile, false);
          }
        }
      }
    }
    permit.release();
  }

  job.id = id;
  co_await state->jobs.finish(id, std::move(job));
}

}  // namespace qm::optimization
