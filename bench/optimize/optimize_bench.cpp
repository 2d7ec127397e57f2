// Runs the optimizer program and gltfpack alone on the same models, a few rounds each, and prints
// wall time and peak resident memory of each child (from wait4). The models: a 100,000-triangle
// grid with a 4096² texture; the same grid's small cousin with a ~1 MB PNG that declares 16384²
// pixels; 150,000 nodes sharing a 12-triangle cube.
//
// Then the optimizer alone on models that cost more than their size, each beside its twin without
// the trick, with the derivative's size and the goals: the trick within 3 x the twin's time + 0.5 s,
// 2 x its peak memory + 40 MiB, and 2 x its derivative + 1 MiB. The tricks: 4,000 textured quads
// whose 4,000 images name one stored PNG in a ZIP (64 KiB, then 128 KiB; twin: 4,000 textures on
// one image), or lie on one 64 KiB bufferView of a bare GLB; a ZIP whose buffer is a data URI
// spelled "DATA:" (twin: "data:").
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON
//   cmake --build build/bench --target optimize_bench && build/bench/bench/optimize/optimize_bench
//   optimize_bench [ROUNDS] [--twins-only] [--optimizer PROGRAM]
// --twins-only runs the tricks and their twins alone; --optimizer runs another build of the program
// (an older one, to compare).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/optimizer/model_builder.hpp"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

Sample run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Sample sample;
  sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.peak_kib = usage.ru_maxrss;
  sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return sample;
}

void report(const char* name, std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  long peak = 0;
  for (const Sample& s : samples) peak = std::max(peak, s.peak_kib);
  std::printf("%-22s median %.3f s  min %.3f s  peak RSS %.1f MiB  exit %d\n", name,
              samples[samples.size() / 2].seconds, samples.front().seconds,
              static_cast<double>(peak) / 1024.0, samples.front().status);
}

struct Model {
  const char* name;
  std::string glb;
};

// A twin and its trick, in the form the service stores either: a ZIP or a bare GLB.
struct Twins {
  const char* twin_name;
  std::string twin;
  const char* trick_name;
  std::string trick;
};

struct Outcome {
  double seconds = 0;  // median
  double peak_mib = 0;
  double derivative_mib = 0;
  int status = -1;
};

Outcome run_optimizer(const std::string& program, const fs::path& folder, const fs::path& config,
                      const std::string& bytes, int rounds) {
  // Named as the service names its snapshot, whatever the bytes are.
  const fs::path source = folder / "source.glb";
  std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
  const fs::path work = folder / "work";
  std::vector<Sample> samples;
  Outcome outcome;
  for (int i = 0; i < rounds; ++i) {
    fs::remove_all(work);
    fs::create_directories(work);
    samples.push_back(run({program, "--source", source.string(), "--output", work.string(), "--config",
                           config.string(), "--metrics", (work / "metrics.json").string()}));
    std::error_code ec;
    const auto size = fs::file_size(work / "model.glb", ec);
    if (!ec) outcome.derivative_mib = static_cast<double>(size) / (1024.0 * 1024.0);
  }
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  outcome.seconds = samples[samples.size() / 2].seconds;
  for (const Sample& s : samples) {
    outcome.peak_mib = std::max(outcome.peak_mib, static_cast<double>(s.peak_kib) / 1024.0);
    outcome.status = std::max(outcome.status, s.status);
  }
  fs::remove_all(work);
  return outcome;
}

void print_outcome(const char* name, const Outcome& o) {
  std::printf("%-52s %7.2f s %8.1f MiB %8.2f MiB  %s\n", name, o.seconds, o.peak_mib, o.derivative_mib,
              o.status == 0 ? "optimised" : ("exit " + std::to_string(o.status)).c_str());
}

const char* met(bool ok) { return ok ? "met" : "missed"; }

void judge(const Outcome& twin, const Outcome& trick) {
  const double time_bound = 3 * twin.seconds + 0.5;
  const double memory_bound = 2 * twin.peak_mib + 40;
  const double derivative_bound = 2 * twin.derivative_mib + 1;
  std::printf("  goal: it optimises: %s\n", met(trick.status == 0));
  std::printf("  goal: time at most 3 x %.2f + 0.5 = %.2f s: %s\n", twin.seconds, time_bound,
              met(trick.status == 0 && trick.seconds <= time_bound));
  std::printf("  goal: peak at most 2 x %.1f + 40 = %.1f MiB: %s\n", twin.peak_mib, memory_bound,
              met(trick.status == 0 && trick.peak_mib <= memory_bound));
  std::printf("  goal: derivative at most 2 x %.2f + 1 = %.2f MiB: %s\n", twin.derivative_mib,
              derivative_bound, met(trick.status == 0 && trick.derivative_mib <= derivative_bound));
}

// 4,000 quads with a texture each, in a ZIP beside one PNG: each texture's own image naming the
// PNG, or one image for every texture.
std::string quads_in_zip(const std::string& png, bool one_image_per_texture) {
  namespace testing = qm::optimizer::testing;
  testing::TexturedQuads quads;
  quads.bin_uri = "quads.bin";
  for (int q = 0; q < 4000; ++q) quads.texture_images.push_back(one_image_per_texture ? q : 0);
  quads.images.assign(one_image_per_texture ? 4000 : 1, testing::QuadImage{"textures/skin.png", -1, ""});
  const testing::SplitModel split = testing::make_textured_quads(quads);
  return testing::make_zip(
      {{"scene/quads.gltf", split.gltf}, {"scene/quads.bin", split.bin}, {"scene/textures/skin.png", png}});
}

// The same as a bare GLB whose BIN chunk holds the PNG on one bufferView.
std::string quads_on_one_view(const std::string& png, bool one_image_per_texture) {
  namespace testing = qm::optimizer::testing;
  testing::TexturedQuads quads;
  for (int q = 0; q < 4000; ++q) quads.texture_images.push_back(one_image_per_texture ? q : 0);
  quads.images.assign(one_image_per_texture ? 4000 : 1, testing::QuadImage{"", 0, "image/png"});
  quads.image_bytes = png;
  quads.image_views = {{0, png.size()}};
  return testing::make_textured_quads_glb(quads);
}

// A textured grid in a ZIP whose buffer is a data URI beginning with `scheme`.
std::string grid_with_buffer_data_uri(const std::string& scheme) {
  namespace testing = qm::optimizer::testing;
  testing::ModelShape shape;
  shape.grid_cells = 100;
  shape.texture_side = 256;
  const testing::SplitModel plain = testing::make_split_gltf(shape, "a.bin", "skin.png");
  const std::string uri = scheme + "application/octet-stream;base64," + testing::base64(plain.bin);
  return testing::make_zip(
      {{"model.gltf", testing::make_split_gltf(shape, uri, "skin.png").gltf}, {"skin.png", plain.image}});
}

}  // namespace

int main(int argc, char** argv) {
  namespace testing = qm::optimizer::testing;
  int rounds = 5;
  bool twins_only = false;
  std::string program = QM_OPTIMIZER_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--twins-only") {
      twins_only = true;
    } else if (arg == "--optimizer" && i + 1 < argc) {
      program = argv[++i];
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  const fs::path folder =
      fs::temp_directory_path() / ("quillmere-optimize-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path config = folder / "optimization-config.json";
  std::ofstream(config)
      << "{\"profile\":\"quest3-balanced\",\"maxTextureDimension\":2048,\"generateLods\":true,"
         "\"maxVisibleTriangles\":1000000,\"maxTextureBytes\":536870912}";

  std::vector<Model> models;
  testing::ModelShape grid;
  grid.grid_cells = 224;  // 100,352 triangles
  grid.texture_side = 4096;
  grid.jpeg = true;
  models.push_back({"textured grid", testing::make_glb(grid)});
  testing::ModelShape bomb;
  bomb.grid_cells = 4;
  bomb.texture_bytes = testing::make_black_png(16384, 16384);
  models.push_back({"PNG declaring 16384²", testing::make_glb(bomb)});
  models.push_back({"150,000 cubes", testing::make_scene_glb({testing::cube()}, 150'000)});

  if (twins_only) models.clear();
  for (const Model& model : models) {
    const fs::path source = folder / "source.glb";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << model.glb;
    std::vector<Sample> optimizer;
    std::vector<Sample> gltfpack;
    for (int i = 0; i < rounds; ++i) {
      gltfpack.push_back(
          run({"/usr/bin/gltfpack", "-i", source.string(), "-o", (folder / "packed.glb").string(), "-noq"}));
      optimizer.push_back(run({program, "--source", source.string(), "--output", folder.string(), "--config",
                               config.string(), "--metrics", (folder / "metrics.json").string()}));
    }
    std::printf("model: %s (%zu bytes), %d rounds\n", model.name, model.glb.size(), rounds);
    report("gltfpack -noq alone", gltfpack);
    report("quillmere-optimizer", optimizer);
  }

  const std::string png_64k = testing::make_noise_png(148, 148);   // 65,7xx bytes
  const std::string png_128k = testing::make_noise_png(209, 209);  // 131,0xx bytes
  const std::vector<Twins> twins = {
      {"ZIP: 4,000 quads, one 64 KiB PNG image", quads_in_zip(png_64k, false),
       "  4,000 images naming that one stored PNG", quads_in_zip(png_64k, true)},
      {"ZIP: 4,000 quads, one 128 KiB PNG image", quads_in_zip(png_128k, false),
       "  4,000 images naming that one stored PNG", quads_in_zip(png_128k, true)},
      {"bare GLB: 4,000 quads, one 64 KiB image", quads_on_one_view(png_64k, false),
       "  4,000 images on its one bufferView", quads_on_one_view(png_64k, true)},
      {"ZIP: buffer URI data:application/octet-stream", grid_with_buffer_data_uri("data:"),
       "  the same spelled DATA:", grid_with_buffer_data_uri("DATA:")},
  };
  std::printf("\n%-52s %9s %12s %12s  %s\n", "optimizer, trick beside twin", "median", "peak", "derivative",
              "result");
  for (const Twins& pair : twins) {
    const Outcome twin = run_optimizer(program, folder, config, pair.twin, rounds);
    print_outcome(pair.twin_name, twin);
    const Outcome trick = run_optimizer(program, folder, config, pair.trick, rounds);
    print_outcome(pair.trick_name, trick);
    judge(twin, trick);
    std::printf("  sizes: twin %zu bytes, trick %zu bytes\n", pair.twin.size(), pair.trick.size());
  }
  fs::remove_all(folder);
  return 0;
}
