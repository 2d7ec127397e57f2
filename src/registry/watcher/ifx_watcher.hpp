#pragma once
// Keeps the registry in step with the experience file while the service runs: every tick it reads
// the file's fingerprint; when it changed and settled, one pass wires the missing button triggers
// into the file (after a backup) and refreshes the registry into the top-level registry.doc,
// installs it and announces it. Every outcome goes to the diagnostics log; nothing stops the task
// but the task group's stop.
//
//   tasks->spawn(run_ifx_watcher_task(IfxWatcher{ifx, registry_doc, registry, diagnostics, changes, pool}));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "async/blocking_pool.hpp"
#include "diagnostics/log.hpp"
#include "events/change_feed.hpp"
#include "registry/active_registry.hpp"
#include "registry/watcher/autowire_file.hpp"
#include "registry/watcher/ifx_fingerprint.hpp"

namespace qm::registry {

struct IfxWatcherTiming {
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration settle_pause = std::chrono::milliseconds(200);
  int settle_rereads = 5;
};

// What the task holds, all taken at its start.
struct IfxWatcher {
  std::filesystem::path ifx_path;
  std::filesystem::path registry_path;  // the top-level registry.doc, whatever workspace is active
  std::shared_ptr<ActiveRegistry> registry;
  diagnostics::DiagnosticsLog diagnostics;
  events::ChangeFeed changes;
  std::shared_ptr<async::BlockingPool> blocking;
  IfxWatcherTiming timing = {};
  IfxFingerprintReader read_fingerprint = read_ifx_fingerprint;
  AutowireFileHooks hooks = {};
};

// The settling wait's end: the last reading, and whether it was the second of two equal readings.
struct SettledIfx {
  IfxFingerprint fingerprint;
  bool stable = false;
};

boost::asio::awaitable<Expected<SettledIfx, std::error_code>> wait_for_stable_ifx(const IfxWatcher& watcher);

// One pass: the file step, its log entry, then the refresh. Gives the fingerprint the watcher
// remembers afterwards: the one right after its own rewrite, else the settled one; none when
// wiring was due but skipped (so the next tick tries again) or nothing was settled.
boost::asio::awaitable<std::optional<IfxFingerprint>> reconcile_ifx_once(
    IfxWatcher& watcher, const std::optional<SettledIfx>& settled);

boost::asio::awaitable<void> run_ifx_watcher_task(IfxWatcher watcher);

}  // namespace qm::registry
