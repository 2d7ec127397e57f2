#pragma once
// The one optimization profile, the metrics an optimizer reports, and the configured optimizer
// command with the identity text that keys the derivative cache.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/record.hpp"

namespace qm::optimization {

struct OptimizationProfile {
  std::string profile = "quest3-balanced";
  std::uint32_t max_texture_dimension = 2048;
  bool generate_lods = true;
  std::uint64_t max_visible_triangles = 1'000'000;
  std::uint64_t max_texture_bytes = 536'870'912;
};

// Compact, no white space: one input of the cache key.
std::string configuration_text(const OptimizationProfile& profile);
// The pretty form given to the optimizer as optimization-config.json.
std::string write_optimization_config_json(const OptimizationProfile& profile);

struct OptimizationMetrics {
  std::uint32_t max_texture_dimension = 0;
  bool has_generated_lods = false;
  std::uint64_t visible_triangles = 0;
  std::uint64_t texture_bytes = 0;

  friend bool operator==(const OptimizationMetrics&, const OptimizationMetrics&) = default;

  // The whole text one object with the four members, each once; other members ignored.
  static json::Result<OptimizationMetrics> from_json(std::string_view bytes);
  std::string to_json() const;
};

const json::Record<OptimizationMetrics>& json_description(std::type_identity<OptimizationMetrics>);

struct OptimizerCommand {
  std::filesystem::path path;  // as configured
  std::string executable_sha256;
  std::chrono::seconds timeout{300};
  // Where the bytes were read at capture: the configured path, or for a bare name the regular file
  // it resolved to on PATH. Runs copy this same file, so what is hashed is what runs.
  std::filesystem::path resolved;
};

// Looks up `name` in the absolute entries of `path_variable` only (never the working folder) for a
// regular file; empty when none holds one.
std::filesystem::path resolve_on_path(std::string_view name, std::string_view path_variable);

// A path with "/" is used as configured; a bare name is resolved through PATH (`path_variable`).
OptimizerCommand capture_optimizer_identity(const std::filesystem::path& configured,
                                            std::chrono::seconds timeout, std::string_view path_variable);

// "command:{path}:{sha}:timeout={s}s:env=quillmere-v1"
std::string format_optimizer_identity(const OptimizerCommand& command);

}  // namespace qm::optimization
