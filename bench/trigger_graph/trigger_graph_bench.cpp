// Validation, reading and writing of migrated graphs of growing size. Validation must stay close
// to linear (the index and sets are ordered by id, so n log n): compare the time per node of
// each size.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domain/button_mapping.hpp"
#include "trigger_graph/graph.hpp"
#include "trigger_graph/migration.hpp"
#include "trigger_graph/validation.hpp"

namespace {

using qm::trigger_graph::TriggerGraph;

// `count` mappings with distinct UUIDs; with `transforms`, every other one is a transform whose
// properties are missing (four findings each, as in a freshly migrated graph).
TriggerGraph migrated_graph(std::size_t count, bool transforms = false) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "%08zx-0000-4000-8000-%012zx", i * 2654435761U % 0xFFFFFFFFU, i);
    if (i > 0) text += ',';
    text += R"({"mappingUuid":")" + std::string(uuid) +
            R"(","buttonUuid":"11111111-1111-4111-8111-111111111111","targetObjectId":"object-)" +
            std::to_string(i) + R"(","effectKind":")" + (transforms && i % 2 == 1 ? "transform" : "visibility") +
            R"(","enabled":true,"target":"All",)"
            R"("states":{"off":{"apiUrl":"http://127.0.0.1:9000/off","properties":{"visible":false}},)"
            R"("on":{"apiUrl":"http://127.0.0.1:9000/on","headers":{"x-a":"1"},"body":{"level":0.75}}},)"
            R"("transitions":{"off":{"durationMs":0,"delayMs":0,"easing":"linear"},)"
            R"("on":{"durationMs":250,"delayMs":0,"easing":"ease-in"}},)"
            R"("priority":)" + std::to_string(i % 7) + R"(,"updatedAtUtc":"2025-03-01T10:00:00Z"})";
  }
  text += "]";
  auto mappings = qm::json::from_text<std::vector<qm::domain::ButtonMapping>>(text);
  if (!mappings) std::abort();
  return qm::trigger_graph::migrate_button_mappings_to_trigger_graph("g", "bench", *mappings);
}

void validate(benchmark::State& state, bool transforms) {
  const TriggerGraph graph = migrated_graph(static_cast<std::size_t>(state.range(0)), transforms);
  const std::size_t findings = transforms ? 4 * (graph.edges.size() / 2) : 0;
  if (qm::trigger_graph::validate_trigger_graph(graph).size() != findings) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::trigger_graph::validate_trigger_graph(graph));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(graph.nodes.size()));
}

void ValidateCleanGraph(benchmark::State& state) { validate(state, false); }
BENCHMARK(ValidateCleanGraph)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void ValidateGraphWithFindings(benchmark::State& state) { validate(state, true); }
BENCHMARK(ValidateGraphWithFindings)->Arg(10'000)->Unit(benchmark::kMillisecond);

void WriteCompactGraph(benchmark::State& state) {
  const TriggerGraph graph = migrated_graph(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = qm::trigger_graph::trigger_graph_compact(graph);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(WriteCompactGraph)->Arg(10'000)->Unit(benchmark::kMillisecond);

void ReadCompactGraph(benchmark::State& state) {
  const std::string text =
      qm::trigger_graph::trigger_graph_compact(migrated_graph(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto graph = qm::trigger_graph::read_trigger_graph(text);
    if (!graph) std::abort();
    benchmark::DoNotOptimize(graph->nodes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadCompactGraph)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
