// Save and load of a 1 MB scene document (fsyncs included) and the start-up load of the four
// top-level documents.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "persistence/document.hpp"
#include "persistence/scene.hpp"

namespace {

namespace fs = std::filesystem;
using qm::json::Array;
using qm::json::Object;
using qm::json::Value;

// A scene of about `bytes` compact bytes: objects with placements, transforms and a few texts.
Value make_scene(std::size_t bytes) {
  Array objects;
  std::size_t size = 0;
  for (std::size_t i = 0; size < bytes; ++i) {
    const std::string id = "object-" + std::to_string(i);
    Object object{{"objectId", id},
                  {"displayName", "Object " + std::to_string(i)},
                  {"assetUri", "/models/" + id + ".glb"},
                  {"placementIntent", Object{{"mode", "room-frame"}, {"x", 0.25 * i}, {"y", 1.5}, {"z", -2.0}}},
                  {"transform", Object{{"coordinateSpace", "room-frame"},
                                       {"rotationEuler", Object{{"x", 0.0}, {"y", 90.0}, {"z", 0.0}}},
                                       {"scale", Object{{"x", 1.0}, {"y", 1.0}, {"z", 1.0}}}}}};
    size += qm::json::write_compact(Value(object)).size() + 1;
    objects.push_back(std::move(object));
  }
  return Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", std::move(objects)}};
}

fs::path bench_folder(const char* name) {
  const fs::path dir = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void SaveSceneDocument1MB(benchmark::State& state) {
  const fs::path dir = bench_folder("save");
  const Value scene = make_scene(1 << 20);
  std::uint64_t revision = 0;
  for (auto _ : state) {
    auto saved = qm::persistence::save_scene_document_blocking(dir / "scene.doc", scene, revision);
    if (!saved) state.SkipWithError(saved.error().display().c_str());
    revision = *saved;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(dir / "scene.doc")));
  fs::remove_all(dir);
}
BENCHMARK(SaveSceneDocument1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void LoadSceneDocument1MB(benchmark::State& state) {
  const fs::path dir = bench_folder("load");
  (void)qm::persistence::save_scene_document_blocking(dir / "scene.doc", make_scene(1 << 20), 0);
  for (auto _ : state) {
    auto loaded = qm::persistence::load_scene_document_blocking(dir / "scene.doc");
    if (!loaded || !*loaded) state.SkipWithError("scene did not load");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(dir / "scene.doc")));
  fs::remove_all(dir);
}
BENCHMARK(LoadSceneDocument1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The four documents a start-up reads, in its order: a mappings set, a 1 MB scene, a trigger-graph
// state and a registry of 200 buttons, each of typical shape.
void StartupLoadFourDocuments(benchmark::State& state) {
  const fs::path dir = bench_folder("startup");
  Array buttons;
  for (int i = 0; i < 200; ++i) {
    buttons.push_back(Object{{"uuid", "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i)},
                             {"name", "Button" + std::to_string(i)}, {"ordinal", i}, {"tombstoned", false}});
  }
  Array mappings;
  for (int i = 0; i < 200; ++i) {
    mappings.push_back(Object{{"buttonUuid", "b" + std::to_string(i)}, {"targetObjectId", "object-" + std::to_string(i)},
                              {"effectKind", "visibility"}, {"priority", i}});
  }
  using qm::persistence::save_document_blocking;
  (void)save_document_blocking(dir / "mappings.doc", "quillmere.mappings.v1", 0,
                               Value(Object{{"draft", mappings}, {"published", mappings}}));
  (void)save_document_blocking(dir / "scene.doc", "quillmere.scene.v1", 0, make_scene(1 << 20));
  (void)save_document_blocking(dir / "trigger-graph.doc", "QuillmereTriggerGraphState", 0,
                               Value(Object{{"draft", Object{{"graph", Object{{"nodes", mappings}}}}}, {"published", nullptr}}));
  (void)save_document_blocking(dir / "registry.doc", "quillmere.registry.v1", 0,
                               Value(Object{{"projectUuid", "p"}, {"buttons", buttons}}));
  for (auto _ : state) {
    using qm::persistence::load_document_blocking;
    auto mappings_doc = load_document_blocking<Value>(dir / "mappings.doc", "quillmere.mappings.v1");
    auto scene_doc = load_document_blocking<Value>(dir / "scene.doc", "quillmere.scene.v1");
    auto graph_doc = load_document_blocking<Value>(dir / "trigger-graph.doc", "QuillmereTriggerGraphState");
    auto registry_doc = load_document_blocking<Value>(dir / "registry.doc", "quillmere.registry.v1");
    if (!mappings_doc || !scene_doc || !graph_doc || !registry_doc) state.SkipWithError("a document did not load");
    benchmark::DoNotOptimize(scene_doc);
  }
  fs::remove_all(dir);
}
BENCHMARK(StartupLoadFourDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
