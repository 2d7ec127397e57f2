// The optimizer the service starts for each job:
//   quillmere-optimizer --source S --output DIR --config CONFIG --metrics METRICS
// Writes DIR/model.glb and METRICS; exits 0 only when both are written and every measure is real.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "gltf_passes.hpp"
#include "gltfpack_child.hpp"
#include "source_unpack.hpp"

namespace fs = std::filesystem;
using namespace qm::optimizer;

namespace {

int fail(std::string_view message) {
  std::fprintf(stderr, "quillmere-optimizer: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

struct Arguments {
  fs::path source, output, config, metrics;
};

bool parse_arguments(int argc, char** argv, Arguments& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    fs::path* target = flag == "--source"    ? &out.source
                       : flag == "--output"  ? &out.output
                       : flag == "--config"  ? &out.config
                       : flag == "--metrics" ? &out.metrics
                                             : nullptr;
    if (target == nullptr || !target->empty()) return false;
    *target = argv[i + 1];
  }
  return argc == 9 && !out.source.empty() && !out.output.empty() && !out.config.empty() &&
         !out.metrics.empty();
}

// Under memory pressure the kernel is to end this run, which then fails as any failed run does,
// rather than the service that started it; gltfpack inherits the score. Not being able to raise it
// changes nothing else.
void offer_to_the_oom_killer() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, "1000", 4);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  offer_to_the_oom_killer();
  Arguments args;
  if (!parse_arguments(argc, argv, args)) {
    return fail("usage: quillmere-optimizer --source FILE --output DIR --config FILE --metrics FILE");
  }
  std::ifstream config_in(args.config, std::ios::binary);
  if (!config_in) return fail("cannot read the configuration");
  const std::string config_text((std::istreambuf_iterator<char>(config_in)),
                                std::istreambuf_iterator<char>());
  auto profile = parse_profile(config_text);
  if (!profile) return fail(profile.error());

  auto source = unpack_source(args.source, args.output);
  if (!source) {
    remove_unpacked_source(args.output);
    return fail(source.error());
  }

  const fs::path packed = args.output / ".gltfpack.glb";
  auto ran = run_gltfpack(kGltfpackPath, source->model, packed);
  if (source->model != args.source) remove_unpacked_source(args.output);
  if (!ran) return fail(ran.error());

  const fs::path model = args.output / "model.glb";
  auto passed = apply_passes(packed, model, *profile);
  std::error_code ec;
  fs::remove(packed, ec);
  if (!passed) return fail(passed.error());

  auto metrics = measure_glb(model);
  if (!metrics) return fail(metrics.error());
  std::ofstream out(args.metrics, std::ios::binary | std::ios::trunc);
  out << metrics_to_json(*metrics);
  out.close();
  if (!out) return fail("cannot write the metrics");
  return 0;
}
