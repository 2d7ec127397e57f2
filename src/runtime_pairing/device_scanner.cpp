#include "runtime_pairing/device_scanner.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <string>
#include <unordered_set>

#include "async/semaphore.hpp"
#include "async/watch.hpp"
#include "net/process_limits.hpp"
#include "runtime_pairing/runtime_address.hpp"

namespace qm::runtime_pairing {

namespace asio = boost::asio;

namespace {

using Found = std::shared_ptr<const std::vector<RuntimeCandidate>>;
using FoundWatch = async::Watch<Found>;

// One scan. Everything but `waiters`, `finished` and `done` is touched on the strand only.
struct ScanRun {
  explicit ScanRun(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), done(FoundWatch::channel(nullptr).first) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;
  FoundWatch::Sender done;
  std::size_t waiters = 0;  // guarded by the core's mutex
  bool finished = false;    // guarded by the core's mutex
};

// The probes of one scan, on its strand.
struct Probes {
  explicit Probes(asio::strand<asio::any_io_executor> strand) : wake(strand) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;  // cancelled whenever a probe ends
  std::list<asio::cancellation_signal> signals;
  std::size_t running = 0;
  std::vector<RuntimeCandidate> found;
};

}  // namespace

struct DeviceScanner::Core : std::enable_shared_from_this<Core> {
  explicit Core(std::size_t cap) : probe_permits(cap) {}

  async::AsyncSemaphore probe_permits;
  std::atomic<std::size_t> probes_in_flight{0};

  mutable std::mutex mutex;
  std::shared_ptr<ScanRun> current;  // the scan callers join, or none

  void leave(const std::shared_ptr<ScanRun>& run) {
    std::lock_guard lock(mutex);
    if (--run->waiters > 0 || run->finished) return;
    if (current == run) current.reset();
    asio::post(run->strand, [run] { run->stop.emit(asio::cancellation_type::terminal); });
  }

  void finish(const std::shared_ptr<ScanRun>& run, std::vector<RuntimeCandidate> found) {
    std::sort(found.begin(), found.end(), [](const RuntimeCandidate& a, const RuntimeCandidate& b) {
      return a.runtime_url < b.runtime_url;
    });
    {
      std::lock_guard lock(mutex);
      run->finished = true;
      if (current == run) current.reset();
    }
    run->done.send_replace(std::make_shared<const std::vector<RuntimeCandidate>>(std::move(found)));
  }

  // Starts one probe on the run's strand; the permit comes back when it ends.
  void start_probe(const std::shared_ptr<Probes>& probes, const ScanRun& run, const net::HttpClient& client,
                   std::string url, CandidateSource source, std::chrono::milliseconds timeout,
                   async::AsyncSemaphore::Permit permit) {
    ++probes->running;
    probes_in_flight.fetch_add(1);
    auto signal = probes->signals.emplace(probes->signals.end());
    auto strand = run.strand;
    asio::co_spawn(
        strand, probe_candidate(client, std::move(url), source, timeout, true),
        asio::bind_cancellation_slot(
            signal->slot(), [self = shared_from_this(), probes, signal, strand, permit = std::move(permit)](
                                std::exception_ptr failure, RuntimeCandidate candidate) mutable {
              permit.release();
              self->probes_in_flight.fetch_sub(1);
              --probes->running;
              if (!failure && candidate.reachable) probes->found.push_back(std::move(candidate));
              probes->wake.cancel();
              // The probe's frame still refers to its signal until this handler has returned.
              asio::post(strand, [probes, signal] { probes->signals.erase(signal); });
            }));
  }

  asio::awaitable<void> run_scan(std::shared_ptr<ScanRun> run, ScanStart start) {
    auto probes = std::make_shared<Probes>(run->strand);
    try {
      ScanPlan plan = co_await start();
      std::unordered_set<std::string> known_urls;
      if (plan.client) {
        for (const KnownAddress& address : plan.known) {
          std::string url = trim_runtime_url(address.runtime_url);
          if (url.empty() || !known_urls.insert(url).second) continue;
          auto permit = co_await probe_permits.acquire();
          start_probe(probes, *run, *plan.client, std::move(url), address.source, plan.request_timeout,
                      std::move(permit));
        }
        while (std::optional<std::string> url = plan.addresses.next()) {
          if (known_urls.contains(*url)) continue;
          auto permit = co_await probe_permits.acquire();
          start_probe(probes, *run, *plan.client, std::move(*url), CandidateSource::LanScan,
                      plan.request_timeout, std::move(permit));
        }
      }
      while (probes->running > 0) {
        co_await probes->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
      }
    } catch (const std::exception&) {
      // Cancelled while waiting for a permit or the plan; what was found so far stands.
    }
    // Left behind by every caller (or ended): nothing may go on probing for nobody.
    if (probes->running > 0) {
      for (asio::cancellation_signal& signal : probes->signals)
        signal.emit(asio::cancellation_type::terminal);
    }
    finish(run, std::move(probes->found));
  }
};

std::size_t default_max_probes_in_flight() {
  return std::min(kMaxScanProbesInFlight, net::open_file_limit() / 4);
}

DeviceScanner::DeviceScanner(std::size_t max_probes_in_flight)
    : core_(std::make_shared<Core>(std::max<std::size_t>(max_probes_in_flight, 1))) {}

DeviceScanner::~DeviceScanner() = default;

asio::awaitable<std::vector<RuntimeCandidate>> DeviceScanner::join(ScanStart start) {
  std::shared_ptr<ScanRun> run;
  std::optional<FoundWatch::Receiver> receiver;
  bool starts = false;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->current) {
      core_->current = std::make_shared<ScanRun>(executor);
      starts = true;
    }
    run = core_->current;
    ++run->waiters;
    receiver.emplace(run->done.subscribe());
  }
  // The caller leaves on every path: an answer, a cancellation, or its frame destroyed.
  struct Leave {
    std::shared_ptr<Core> core;
    std::shared_ptr<ScanRun> run;
    ~Leave() { core->leave(run); }
  } leave{core_, run};

  if (starts) {
    asio::co_spawn(run->strand, core_->run_scan(run, std::move(start)),
                   asio::bind_cancellation_slot(run->stop.slot(), asio::detached));
  }
  for (;;) {
    if (Found found = receiver->borrow()) co_return *found;
    if (!co_await receiver->changed()) co_return std::vector<RuntimeCandidate>{};
  }
}

std::size_t DeviceScanner::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->current ? core_->current->waiters : 0;
}

std::size_t DeviceScanner::probes_in_flight() const { return core_->probes_in_flight.load(); }

}  // namespace qm::runtime_pairing
