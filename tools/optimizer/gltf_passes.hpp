#pragma once
// The passes after gltfpack: levels of detail, the triangle budget of the top level, texture
// sides; and the metrics, measured from the written GLB alone.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "expected/expected.hpp"

namespace qm::optimizer {

struct Profile {
  std::uint32_t max_texture_dimension = 2048;
  bool generate_lods = true;
  std::uint64_t max_visible_triangles = 1'000'000;
  std::uint64_t max_texture_bytes = 536'870'912;
};

struct Metrics {
  std::uint32_t max_texture_dimension = 0;
  bool has_generated_lods = false;
  std::uint64_t visible_triangles = 0;
  std::uint64_t texture_bytes = 0;
};

// The service's optimization-config.json: the four limits are required, other members ignored.
Expected<Profile, std::string> parse_profile(std::string_view json_text);

// Reads gltfpack's GLB, adds MSFT_lod levels at about 1/2 and 1/4 of the triangles, brings the top
// level within the triangle budget as far as the simplifier can, scales textures over the side
// limit, writes one GLB. A level never holds a triangle list of fewer than 3 indices; a scene left
// over the budget and an image too large to decode are written as they are, for the metrics to
// report.
Expected<void, std::string> apply_passes(const std::filesystem::path& input,
                                         const std::filesystem::path& output, const Profile& profile);

// From the GLB alone: triangles of the top level per node instance of the scene, each image's
// encoded bytes once, the largest side from the image headers, and whether every drawn mesh with
// a triangle list names levels none of which is empty. An image it cannot measure fails.
Expected<Metrics, std::string> measure_glb(const std::filesystem::path& glb);

std::string metrics_to_json(const Metrics& metrics);

}  // namespace qm::optimizer
