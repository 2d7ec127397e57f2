// Reading and writing a 5 MB document, against two widely used JSON libraries.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

// A scene-like document: objects with ids, names with escapes and non-ASCII text, transforms of
// doubles, integer counters, flags and nested free-form properties.
const std::string& document() {
  static const std::string text = [] {
    using namespace qm::json;
    std::uint64_t seed = 42;
    auto next = [&seed] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return seed >> 11;
    };
    Array objects;
    std::string out;
    for (int i = 0; out.size() < 5 * 1024 * 1024; ++i) {
      Object o{
          {"objectId", "object-" + std::to_string(i)},
          {"name", "Lamp \"" + std::to_string(next() % 1000) + "\" caf\xC3\xA9\tnorth"},
          {"position", Array{static_cast<double>(next() % 100000) / 1000.0, -1.25,
                             static_cast<double>(next() % 7) * 1e-7}},
          {"scale", 1.0},
          {"revision", static_cast<unsigned long long>(next())},
          {"offset", -static_cast<long long>(next() % 100000)},
          {"visible", i % 3 != 0},
          {"tags", Array{"light", "room-frame", nullptr}},
          {"properties",
           Object{{"intensity", 0.75}, {"color", "#ffeedd"}, {"curve", Array{0.0, 0.25, 0.5, 1.0}}}},
      };
      objects.push_back(std::move(o));
      if (i % 1000 == 999) out = write_pretty(Value(Object{{"objects", objects}}));
    }
    return write_pretty(Value(Object{{"kind", "quillmere.scene.v1"}, {"objects", std::move(objects)}}));
  }();
  return text;
}

void BM_ReadQuillmere(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = qm::json::parse(text, qm::json::kDocumentReadOptions);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadRapidJson(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadNlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteQuillmere(benchmark::State& state) {
  const auto v = qm::json::parse(document(), qm::json::kDocumentReadOptions);
  for (auto _ : state) {
    std::string out = qm::json::write_compact(*v);
    benchmark::DoNotOptimize(out);
  }
}

void BM_WriteRapidJson(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(document().data(), document().size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
}

void BM_WriteNlohmann(benchmark::State& state) {
  const auto j = nlohmann::json::parse(document());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_ReadQuillmere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteQuillmere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
