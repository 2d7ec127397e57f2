// The diagnostics log at its host capacity: an append into a full log (drops the oldest), the
// same from several threads at once, and the snapshot the admin endpoints take.

#include <benchmark/benchmark.h>

#include "diagnostics/log.hpp"
#include "json/value.hpp"

namespace {

using qm::diagnostics::DiagnosticLevel;
using qm::diagnostics::DiagnosticsLog;

DiagnosticsLog full_log() {
  DiagnosticsLog log(DiagnosticsLog::kHostCapacity);
  for (std::size_t i = 0; i < DiagnosticsLog::kHostCapacity; ++i) {
    log.append(DiagnosticLevel::info, "IFX watch read failed",
               qm::json::Value(qm::json::Object{{"path", "/shows/demo.ifx"}, {"attempt", 1}}));
  }
  return log;
}

void AppendIntoFullLog(benchmark::State& state) {
  static DiagnosticsLog log = full_log();
  for (auto _ : state) {
    log.append(DiagnosticLevel::warn, "runtime dispatch failed",
               qm::json::Value(qm::json::Object{{"dispatchId", "d-1"}, {"status", 502}}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AppendIntoFullLog)->Threads(1)->Threads(4)->UseRealTime();

void SnapshotOfFullLog(benchmark::State& state) {
  const DiagnosticsLog log = full_log();
  for (auto _ : state) {
    auto entries = log.snapshot();
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(DiagnosticsLog::kHostCapacity));
}
BENCHMARK(SnapshotOfFullLog);

}  // namespace

BENCHMARK_MAIN();
