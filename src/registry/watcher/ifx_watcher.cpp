#include "registry/watcher/ifx_watcher.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "json/value.hpp"
#include "persistence/document_error.hpp"
#include "registry/store.hpp"

namespace qm::registry {
namespace {

namespace asio = boost::asio;
using diagnostics::DiagnosticLevel;

asio::awaitable<Expected<IfxFingerprint, std::error_code>> read_fingerprint_off_thread(
    const IfxWatcher& watcher) {
  auto read = [&watcher] { return watcher.read_fingerprint(watcher.ifx_path); };
  auto result = co_await async::run_blocking(*watcher.blocking, read);
  if (!result) co_return Unexpected(std::make_error_code(std::errc::operation_canceled));
  co_return std::move(result).value();
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

json::Value error_detail(const std::string& text) { return json::Object{{"error", text}}; }

// Reports a failed metadata read at a tick only when it says something new: the first failure, the
// first after a good read, or another text. Every 500 ms would flush the log in minutes.
class ReadFailureReporter {
 public:
  void failed(const IfxWatcher& watcher, const std::string& text) {
    if (last_ == text) return;
    last_ = text;
    watcher.diagnostics.append(DiagnosticLevel::warn, "IFX watch read failed", error_detail(text));
  }
  void succeeded() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace

asio::awaitable<Expected<SettledIfx, std::error_code>> wait_for_stable_ifx(const IfxWatcher& watcher) {
  auto previous = co_await read_fingerprint_off_thread(watcher);
  if (!previous) co_return Unexpected(previous.error());
  for (int reread = 0; reread < watcher.timing.settle_rereads; ++reread) {
    co_await pause(watcher.timing.settle_pause);
    auto current = co_await read_fingerprint_off_thread(watcher);
    if (!current) co_return Unexpected(current.error());
    if (*current == *previous) co_return SettledIfx{*current, true};
    previous = std::move(current);
  }
  co_return SettledIfx{*previous, false};
}

asio::awaitable<std::optional<IfxFingerprint>> reconcile_ifx_once(IfxWatcher& watcher,
                                                                  const std::optional<SettledIfx>& settled) {
  std::optional<IfxFingerprint> stable;
  if (settled && settled->stable) stable = settled->fingerprint;

  // Part A on the blocking pool, outside the registry writer lock: the file writes never hold it.
  auto step = [&watcher, &stable] {
    return run_autowire_file_step(watcher.ifx_path, stable, watcher.read_fingerprint, watcher.hooks);
  };
  auto ran = co_await async::run_blocking(*watcher.blocking, step);
  Expected<AutowireFileReport, AutowireFileError> filed =
      ran ? std::move(ran).value()
          : Expected<AutowireFileReport, AutowireFileError>(
                Unexpected(AutowireFileError(AutowireFileError::WriteTask{ran.error().message()})));

  if (!filed) {
    watcher.diagnostics.append(DiagnosticLevel::error,
                               "Quillmere IFX auto-wiring failed; original IFX retained",
                               error_detail(filed.error().display()));
  } else if (filed->ifx_rewritten) {
    watcher.diagnostics.append(
        DiagnosticLevel::info, "Quillmere button bindings added to saved IFX",
        json::Object{{"eligibleButtons", filed->eligible_buttons}, {"wiredButtons", filed->wired_buttons}});
  } else if (!filed->bridge_found && filed->eligible_buttons > 0) {
    watcher.diagnostics.append(DiagnosticLevel::warn,
                               "Quillmere buttons require HalvexMRDireridavBridge in the experience",
                               json::Object{{"eligibleButtons", filed->eligible_buttons}});
  }
  if (filed && !filed->skipped_buttons.empty()) {
    json::Array buttons;
    for (const SkippedButton& button : filed->skipped_buttons) {
      buttons.push_back(json::Object{{"name", button.name}, {"reason", button.reason}});
    }
    watcher.diagnostics.append(DiagnosticLevel::warn, "Quillmere buttons left unwired",
                               json::Object{{"buttons", std::move(buttons)}});
  }

  {
    // Held from the refresh through the publish, so no other registry writer slips in between.
    auto writing = co_await watcher.registry->lock_writers();
    auto refreshed = co_await refresh_registry_from_ifx(writing, *watcher.blocking, watcher.ifx_path,
                                                        watcher.registry_path);
    if (refreshed) {
      const std::uint64_t active = refreshed->active_buttons();
      watcher.registry->replace(writing, std::move(refreshed).value());
      events::publish_change(watcher.changes, "registry", json::Object{{"activeButtons", active}});
      watcher.diagnostics.append(DiagnosticLevel::info, "IFX registry reconciled",
                                 json::Object{{"activeButtons", active}});
    } else {
      watcher.diagnostics.append(DiagnosticLevel::error,
                                 "IFX reconciliation failed; last valid registry retained",
                                 error_detail(refreshed.error().message()));
    }
  }

  if (filed && filed->skipped) co_return std::nullopt;
  if (filed && filed->fingerprint_after_rewrite) co_return filed->fingerprint_after_rewrite;
  if (settled) co_return settled->fingerprint;
  co_return std::nullopt;
}

asio::awaitable<void> run_ifx_watcher_task(IfxWatcher watcher) {
  std::optional<IfxFingerprint> last;
  {
    auto settled = co_await wait_for_stable_ifx(watcher);
    std::optional<SettledIfx> start;
    if (settled) start = *settled;
    last = co_await reconcile_ifx_once(watcher, start);
  }

  ReadFailureReporter read_failures;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Ticks that fell due during a pass come one after another, as a periodic timer delivers them.
    ticker.expires_at(next_tick);
    co_await ticker.async_wait(asio::use_awaitable);
    next_tick += watcher.timing.tick;

    auto current = co_await read_fingerprint_off_thread(watcher);
    if (!current) {
      read_failures.failed(watcher, persistence::io_error_display(current.error()));
      continue;
    }
    read_failures.succeeded();
    if (last && *last == *current) continue;

    auto settled = co_await wait_for_stable_ifx(watcher);
    if (!settled) {
      watcher.diagnostics.append(DiagnosticLevel::warn, "IFX did not become readable",
                                 error_detail(persistence::io_error_display(settled.error())));
      continue;
    }
    std::optional<SettledIfx> ended = *settled;
    if (auto remembered = co_await reconcile_ifx_once(watcher, ended)) last = remembered;
  }
}

}  // namespace qm::registry
