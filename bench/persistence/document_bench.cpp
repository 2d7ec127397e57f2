// Save and load of a 1 MB scene document (fsyncs included) and the start-up build of the state,
// which loads the four top-level documents.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>

#include "app_state/app_state.hpp"
#include "domain/button_mapping.hpp"
#include "persistence/document.hpp"
#include "persistence/mappings.hpp"
#include "persistence/scene.hpp"
#include "registry/store.hpp"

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
    Object object{
        {"objectId", id},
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

// Bytes per iteration from the document's size; a run that failed before writing it reports none.
void set_bytes_processed(benchmark::State& state, const fs::path& document) {
  std::error_code missing;
  const auto size = fs::file_size(document, missing);
  if (!missing)
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void SaveSceneDocument1MB(benchmark::State& state) {
  const fs::path dir = bench_folder("save");
  const Value scene = make_scene(1 << 20);
  std::uint64_t revision = 0;
  for (auto _ : state) {
    auto saved = qm::persistence::save_scene_document_blocking(dir / "scene.doc", scene, revision);
    if (!saved) {
      state.SkipWithError(saved.error().display().c_str());
      break;
    }
    revision = *saved;
  }
  set_bytes_processed(state, dir / "scene.doc");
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
  set_bytes_processed(state, dir / "scene.doc");
  fs::remove_all(dir);
}
BENCHMARK(LoadSceneDocument1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A mapping of typical shape, as the authoring application saves it.
std::string mapping_json(int i) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
  return std::string(R"({"mappingUuid":")") + uuid + R"(","name":"Mapping )" + std::to_string(i) +
         R"(","buttonUuid":")" + uuid + R"(","targetObjectId":"object-)" + std::to_string(i) +
         R"(","effectKind":"visibility","enabled":true,"target":"Master",)"
         R"("states":{"off":{"apiUrl":"http://127.0.0.1:9000/off","method":"POST","headers":{"x-a":"1"},"body":{"visible":false},"properties":null},)"
         R"("on":{"apiUrl":"http://127.0.0.1:9000/on","method":"POST","headers":{},"body":{"visible":true},"properties":null}},)"
         R"("transitions":{"off":{"durationMs":250,"delayMs":0,"easing":"ease"},"on":{"durationMs":250,"delayMs":0,"easing":"linear"}},)"
         R"("priority":)" +
         std::to_string(i) + R"(,"conflictGroup":null,"updatedAtUtc":"2026-03-01T08:00:00Z"})";
}

// What start-up does before either listener is bound: the whole state build, which reads
// mappings.doc (200 mappings in each list), a 1 MB scene.doc, trigger-graph.doc and registry.doc
// (200 buttons) on the blocking pool, each checked for its kind and checksum.
void StartupLoadFourDocuments(benchmark::State& state) {
  const fs::path dir = bench_folder("startup");
  std::string list = "[";
  for (int i = 0; i < 200; ++i) list += (i ? "," : "") + mapping_json(i);
  list += "]";
  auto mappings = qm::domain::read_mapping_list_request_body(list);
  if (!mappings) {
    state.SkipWithError(mappings.error().display().c_str());
    return;
  }
  qm::registry::ProjectRegistry registry;
  registry.project_uuid = *qm::text::Uuid::parse("00000000-0000-4000-8000-0000000000aa");
  registry.source_ifx = "C:/Shows/demo.ifx";
  for (std::uint64_t i = 0; i < 200; ++i) {
    qm::registry::RegistryButton button;
    button.uuid = *qm::text::Uuid::parse(mapping_json(static_cast<int>(i)).substr(16, 36));
    button.native_ref = "button-" + std::to_string(i);
    button.name = button.display_name = "Button " + std::to_string(i);
    button.mode = "momentary";
    button.ordinal = i;
    button.structural_key = "page/1/button/" + std::to_string(i);
    registry.buttons.push_back(std::move(button));
  }
  using qm::persistence::save_document_blocking;
  const bool saved =
      qm::persistence::save_mappings_document_blocking(dir / "mappings.doc", 0,
                                                       qm::domain::MappingSet{*mappings, *mappings}) &&
      qm::persistence::save_scene_document_blocking(dir / "scene.doc", make_scene(1 << 20), 0) &&
      save_document_blocking(dir / "trigger-graph.doc", "QuillmereTriggerGraphState", 0,
                             Value(Object{{"draft", nullptr}, {"published", nullptr}})) &&
      save_document_blocking(dir / "registry.doc", qm::registry::kRegistryDocumentKind, 0, registry);
  if (!saved) {
    state.SkipWithError("the documents could not be written");
    return;
  }
  auto config = std::make_shared<qm::app_state::StateConfig>();
  config->set_data_dir(dir);
  auto pool = std::make_shared<qm::async::BlockingPool>(2);
  const qm::platform::EnvLookup no_environment = [](const std::string&) {
    return std::optional<std::string>();
  };

  for (auto _ : state) {
    boost::asio::io_context io;
    bool built = false;
    auto build = [&]() -> boost::asio::awaitable<bool> {
      co_return (co_await qm::app_state::AppState::build(config, pool, no_environment)).has_value();
    };
    boost::asio::co_spawn(io, build(), [&](std::exception_ptr error, bool ok) { built = !error && ok; });
    io.run();
    if (!built) state.SkipWithError("the state did not build");
  }
  fs::remove_all(dir);
}
BENCHMARK(StartupLoadFourDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
