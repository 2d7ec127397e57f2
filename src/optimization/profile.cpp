#include "optimization/profile.hpp"

#include <fstream>
#include <vector>

#include "text/sha256.hpp"

namespace qm::optimization {

namespace fs = std::filesystem;

namespace {

std::string lods_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string configuration_text(const OptimizationProfile& p) {
  return "{\"profile\":\"" + p.profile +
         "\",\"maxTextureDimension\":" + std::to_string(p.max_texture_dimension) +
         ",\"generateLods\":" + lods_text(p.generate_lods) +
         ",\"maxVisibleTriangles\":" + std::to_string(p.max_visible_triangles) +
         ",\"maxTextureBytes\":" + std::to_string(p.max_texture_bytes) + "}";
}

std::string write_optimization_config_json(const OptimizationProfile& p) {
  return "{\n  \"profile\": \"" + p.profile +
         "\",\n  \"maxTextureDimension\": " + std::to_string(p.max_texture_dimension) +
         ",\n  \"generateLods\": " + lods_text(p.generate_lods) +
         ",\n  \"maxVisibleTriangles\": " + std::to_string(p.max_visible_triangles) +
         ",\n  \"maxTextureBytes\": " + std::to_string(p.max_texture_bytes) + "\n}";
}

const json::Record<OptimizationMetrics>& json_description(std::type_identity<OptimizationMetrics>) {
  static const json::Record<OptimizationMetrics> record{
      "OptimizationMetrics",
      {
          json::field("maxTextureDimension", &OptimizationMetrics::max_texture_dimension),
          json::field("hasGeneratedLods", &OptimizationMetrics::has_generated_lods),
          json::field("visibleTriangles", &OptimizationMetrics::visible_triangles),
          json::field("textureBytes", &OptimizationMetrics::texture_bytes),
      }};
  return record;
}

json::Result<OptimizationMetrics> OptimizationMetrics::from_json(std::string_view bytes) {
  return json::from_text<OptimizationMetrics>(bytes);
}

std::string OptimizationMetrics::to_json() const { return json::to_compact(*this); }

fs::path resolve_on_path(std::string_view name, std::string_view path_variable) {
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    std::size_t end = path_variable.find(':', start);
    if (end == std::string_view::npos) end = path_variable.size();
    const std::string_view entry = path_variable.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') {
      const fs::path candidate = fs::path(std::string(entry)) / std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

OptimizerCommand capture_optimizer_identity(const fs::path& configured, std::chrono::seconds timeout,
                                            std::string_view path_variable) {
  OptimizerCommand command;
  command.path = configured;
  command.timeout = timeout;
  const std::string text = configured.string();
  command.resolved = configured;
  if (!text.empty() && text.find('/') == std::string::npos) {
    if (fs::path found = resolve_on_path(text, path_variable); !found.empty()) command.resolved = found;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(command.resolved, ec);
  // Hashed as it is read, in small blocks: this runs before the service listens, and a large
  // buffer is that many more pages touched first. A read that fails part-way counts as unreadable:
  // the digest of empty data.
  std::ifstream in(ec ? command.resolved : canonical, std::ios::binary);
  text::Sha256 digest;
  if (in) {
    std::vector<char> block(16 * 1024);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
      if (in.eof()) break;
    }
  }
  command.executable_sha256 = in.bad() ? text::sha256_hex("") : digest.finish_hex();
  return command;
}

std::string format_optimizer_identity(const OptimizerCommand& command) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(command.resolved, ec);
  const std::string shown = ec ? command.path.string() : canonical.string();
  return "command:" + shown + ":" + command.executable_sha256 +
         ":timeout=" + std::to_string(command.timeout.count()) + "s:env=quillmere-v1";
}

}  // namespace qm::optimization
