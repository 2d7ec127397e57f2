#pragma once
// Models for the optimizer's tests, made here: a grid mesh of a chosen size, with or without a
// texture, beside a small quad.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qm::optimizer::testing {

struct ModelShape {
  int grid_cells = 10;           // a grid of cells x cells squares, two triangles each
  int texture_side = 0;          // 0: no texture
  bool jpeg = false;             // the texture's encoding (PNG otherwise)
  bool garbage_texture = false;  // bytes no decoder recognises
  bool with_quad = true;
};

// A GLB with everything in its one buffer.
std::string make_glb(const ModelShape& shape);

// A glTF whose buffer and image live in files beside it: {gltf text, bin bytes, image bytes}.
struct SplitModel {
  std::string gltf;
  std::string bin;
  std::string image;
};
SplitModel make_split_gltf(const ModelShape& shape, const std::string& bin_uri, const std::string& image_uri);

// A stored-entry (no compression) ZIP of the named files, written by hand so the test needs no tool.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace qm::optimizer::testing
