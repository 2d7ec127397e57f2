// Builds the two large archives, or checks one archive as an import does:
//   archive_check_bench make DIR     writes DIR/plain.zip and DIR/records-in-data.zip (128 MiB each)
//   archive_check_bench check FILE   prints the verdict and the check's wall time
// archive_check.sh runs each check under /usr/bin/time -v for its peak resident memory.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sketchfab/model_check.hpp"
#include "sketchfab/model_fixtures.hpp"

namespace fs = std::filesystem;
using namespace qm::sketchfab::test_support;

namespace {

constexpr std::size_t kArchiveBytes = 128u << 20;

// Central-directory records, each naming a different entry with a NUL in its name, back to back.
std::string fake_records(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  char name[32];
  for (std::size_t n = 0; out.size() + 46 + 16 <= bytes; ++n) {
    const int length = std::snprintf(name, sizeof name, "e%08zu", n);
    std::string stored(name, static_cast<std::size_t>(length));
    stored += std::string_view("\0.bin", 5);
    put32(out, 0x02014b50);
    out.append(24, '\0');
    put16(out, static_cast<std::uint32_t>(stored.size()));
    out.append(16, '\0');
    out += stored;
  }
  out.resize(bytes, ' ');
  return out;
}

bool write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "make") {
    const fs::path folder = argv[2];
    const std::size_t filler = kArchiveBytes - 4096;
    const bool ok =
        write(folder / "plain.zip", build_zip({file_entry("tex.png", std::string(filler, 'x')),
                                               file_entry("model.glb", minimal_glb())})) &&
        write(folder / "records-in-data.zip", build_zip({file_entry("tex.png", fake_records(filler)),
                                                         file_entry("model.glb", minimal_glb())}));
    return ok ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "check") {
    // Read at its exact size, as the import holds a download.
    std::string body(fs::file_size(argv[2]), '\0');
    std::ifstream in(argv[2], std::ios::binary);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    const auto start = std::chrono::steady_clock::now();
    const auto verdict = qm::sketchfab::extract_downloaded_model(body, std::string("application/zip"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %s, %.3f s\n", argv[2], verdict ? "accepted" : verdict.error().message.c_str(), seconds);
    return 0;
  }
  std::fprintf(stderr, "usage: archive_check_bench make DIR | check FILE\n");
  return 2;
}
