#pragma once
// Models for the optimizer's tests, made here: a grid mesh of a chosen size, with or without a
// texture, beside a small quad; scenes of small hand-made meshes drawn by many nodes; images whose
// header declares more pixels than their body holds.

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
  std::string texture_bytes;  // when set: embedded as the texture exactly as given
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

// One primitive of a hand-made mesh: positions (x, y, z per vertex), the indices unless it is
// drawn without, and its mode (4 triangles, 1 lines, 0 points).
struct PrimitiveData {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  bool indexed = true;
  int mode = 4;
};
using MeshData = std::vector<PrimitiveData>;

MeshData one_triangle();
MeshData cube();              // 12 triangles on 8 shared corners
MeshData sphere();            // 80 triangles: an icosahedron with each face split in four
MeshData points_and_lines();  // a point primitive and a line primitive
// The same triangles, each corner written out and drawn without indices.
MeshData without_indices(const MeshData& mesh);

// A GLB whose scene draws each mesh from `instances` nodes side by side, all in one buffer.
std::string make_scene_glb(const std::vector<MeshData>& meshes, int instances);

// A PNG (RGB, 8 or 16 bits a sample) or baseline JPEG (grey) whose header declares width x height
// while its body holds a few dozen bytes of pixel data: reading the header costs nothing, decoding
// would allocate for every declared pixel.
std::string make_png_declaring(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth = 8);
std::string make_jpeg_declaring(std::uint16_t width, std::uint16_t height);
// A complete PNG of width x height black pixels: deflate shrinks it about a thousand times.
std::string make_black_png(std::uint32_t width, std::uint32_t height);

// A PNG of width x height pixels of noise from `seed`: deflate cannot shrink it, so its size is
// about three bytes a pixel, and two seeds give two different files.
std::string make_noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

// Base64 of `bytes`, padded, as a data URI holds it.
std::string base64(const std::string& bytes);

// One image of a textured-quads model: named by `uri`, or lying on image view `view`.
struct QuadImage {
  std::string uri;
  int view = -1;
  std::string mime_type;  // written when set
};

// Quads side by side, each drawn by a node, mesh, material and texture of its own; quad q's texture
// shows image texture_images[q]. The image views are bufferViews over `image_bytes`, which follows
// the quads' data in the buffer: {offset in image_bytes, length}.
struct TexturedQuads {
  std::vector<int> texture_images;
  std::vector<QuadImage> images;
  std::string image_bytes;
  std::vector<std::pair<std::size_t, std::size_t>> image_views;
  std::string bin_uri;  // empty: the buffer is the GLB's own
};

// {glTF text, bin bytes}; the image member is left empty.
SplitModel make_textured_quads(const TexturedQuads& quads);
// The same as a GLB whose BIN chunk holds the buffer.
std::string make_textured_quads_glb(const TexturedQuads& quads);

// A stored-entry (no compression) ZIP of the named files, written by hand so the test needs no tool.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace qm::optimizer::testing
