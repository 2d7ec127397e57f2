// Runs the optimizer program and gltfpack alone on the same models, a few rounds each, and prints
// wall time and peak resident memory of each child (from wait4). The models: a 100,000-triangle
// grid with a 4096² texture; the same grid's small cousin with a ~1 MB PNG that declares 16384²
// pixels; 150,000 nodes sharing a 12-triangle cube.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON
//   cmake --build build/bench --target optimize_bench && build/bench/bench/optimize/optimize_bench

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

}  // namespace

int main(int argc, char** argv) {
  namespace testing = qm::optimizer::testing;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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

  for (const Model& model : models) {
    const fs::path source = folder / "source.glb";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << model.glb;
    std::vector<Sample> optimizer;
    std::vector<Sample> gltfpack;
    for (int i = 0; i < rounds; ++i) {
      gltfpack.push_back(
          run({"/usr/bin/gltfpack", "-i", source.string(), "-o", (folder / "packed.glb").string(), "-noq"}));
      optimizer.push_back(
          run({QM_OPTIMIZER_PROGRAM, "--source", source.string(), "--output", folder.string(), "--config",
               config.string(), "--metrics", (folder / "metrics.json").string()}));
    }
    std::printf("model: %s (%zu bytes), %d rounds\n", model.name, model.glb.size(), rounds);
    report("gltfpack -noq alone", gltfpack);
    report("quillmere-optimizer", optimizer);
  }
  fs::remove_all(folder);
  return 0;
}
