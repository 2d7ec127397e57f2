#include "gltf_passes.hpp"

#include <meshoptimizer.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::optimizer {

namespace fs = std::filesystem;

namespace {

using Failure = Unexpected<std::string>;
using Bytes = std::vector<unsigned char>;

constexpr int kTriangles = TINYGLTF_MODE_TRIANGLES;
constexpr const char* kLodExtension = "MSFT_lod";
// Fractions of the top level's triangles kept by the lower levels.
constexpr float kLodFractions[] = {0.5F, 0.25F};
// An image is decoded for scaling only when its pixels, at 4 samples each of the width the decoder
// holds them at, fit in this much: a small file can declare a huge image, and decoding it would
// take gigabytes. A larger one is kept as it is; its side, read from the header, then blocks the
// export.
constexpr std::uint64_t kMaxDecodedImageBytes = 256ULL * 1024 * 1024;

// Keeps each image's encoded bytes in Image::image instead of decoding them: textures that need no
// scaling are written back byte for byte, and a size is only ever taken from the header.
bool keep_encoded(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                  const unsigned char* bytes, int size, void*) {
  image->image.assign(bytes, bytes + size);
  image->width = -1;
  image->height = -1;
  return true;
}

Expected<tinygltf::Model, std::string> load_glb(const fs::path& path) {
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(&keep_encoded, nullptr);
  tinygltf::Model model;
  std::string error;
  std::string warning;
  if (!loader.LoadBinaryFromFile(&model, &error, &warning, path.string())) {
    return Failure("cannot read GLB: " + error);
  }
  return model;
}

struct View {
  const unsigned char* data = nullptr;
  std::size_t stride = 0;
  std::size_t count = 0;
};

Expected<View, std::string> accessor_view(const tinygltf::Model& model, int accessor_index,
                                          std::size_t element_size) {
  if (accessor_index < 0 || static_cast<std::size_t>(accessor_index) >= model.accessors.size()) {
    return Failure("accessor index out of range");
  }
  const tinygltf::Accessor& accessor = model.accessors[static_cast<std::size_t>(accessor_index)];
  if (accessor.sparse.isSparse || accessor.bufferView < 0 ||
      static_cast<std::size_t>(accessor.bufferView) >= model.bufferViews.size()) {
    return Failure("accessor without plain data");
  }
  const tinygltf::BufferView& view = model.bufferViews[static_cast<std::size_t>(accessor.bufferView)];
  if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size()) {
    return Failure("buffer index out of range");
  }
  const Bytes& buffer = model.buffers[static_cast<std::size_t>(view.buffer)].data;
  const std::size_t stride = view.byteStride != 0 ? view.byteStride : element_size;
  const std::size_t start = view.byteOffset + accessor.byteOffset;
  const std::size_t span = accessor.count == 0 ? 0 : (accessor.count - 1) * stride + element_size;
  if (view.byteOffset + view.byteLength > buffer.size() || accessor.byteOffset + span > view.byteLength) {
    return Failure("accessor reaches past its buffer");
  }
  return View{buffer.data() + start, stride, accessor.count};
}

struct Positions {
  std::vector<float> xyz;
  std::size_t count = 0;
};

Expected<Positions, std::string> read_positions(const tinygltf::Model& model,
                                                const tinygltf::Primitive& primitive) {
  const auto found = primitive.attributes.find("POSITION");
  if (found == primitive.attributes.end()) return Failure("primitive without positions");
  const tinygltf::Accessor& accessor = model.accessors.at(static_cast<std::size_t>(found->second));
  if (accessor.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || accessor.type != TINYGLTF_TYPE_VEC3) {
    return Failure("positions are not plain floats");
  }
  auto view = accessor_view(model, found->second, 12);
  if (!view) return Failure(view.error());
  Positions out;
  out.count = view->count;
  out.xyz.resize(view->count * 3);
  for (std::size_t i = 0; i < view->count; ++i)
    std::memcpy(&out.xyz[i * 3], view->data + i * view->stride, 12);
  return out;
}

Expected<std::vector<unsigned>, std::string> read_indices(const tinygltf::Model& model,
                                                          const tinygltf::Primitive& primitive,
                                                          std::size_t vertex_count) {
  std::vector<unsigned> out;
  if (primitive.indices < 0) {
    out.resize(vertex_count);
    std::iota(out.begin(), out.end(), 0U);
    return out;
  }
  const tinygltf::Accessor& accessor = model.accessors.at(static_cast<std::size_t>(primitive.indices));
  std::size_t size = 0;
  switch (accessor.componentType) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      size = 1;
      break;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
      size = 2;
      break;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
      size = 4;
      break;
    default:
      return Failure("indices of an unknown type");
  }
  auto view = accessor_view(model, primitive.indices, size);
  if (!view) return Failure(view.error());
  out.resize(view->count);
  for (std::size_t i = 0; i < view->count; ++i) {
    const unsigned char* at = view->data + i * view->stride;
    std::uint32_t value = 0;
    if (size == 1) value = at[0];
    if (size == 2) {
      std::uint16_t v16 = 0;
      std::memcpy(&v16, at, 2);
      value = v16;
    }
    if (size == 4) std::memcpy(&value, at, 4);
    if (value >= vertex_count) return Failure("index out of range");
    out[i] = value;
  }
  return out;
}

bool is_triangle_list(const tinygltf::Primitive& primitive) {
  return primitive.mode == kTriangles || primitive.mode == -1;
}

// The simplifier first keeps the shape's borders and error small; a mesh it cannot bring near the
// target that way is cut with the sloppy variant, which ignores topology. Nothing when it cannot
// lower the list: a primitive is never given fewer than 3 indices (it would draw nothing and fail
// validation), and the target never exceeds the list (the simplifier asserts on that).
std::optional<std::vector<unsigned>> simplify(const std::vector<unsigned>& indices,
                                              const Positions& positions, std::size_t target) {
  // Only whole triangles go in: the simplifier asserts on a count that is not a multiple of 3.
  const std::size_t count = indices.size() - indices.size() % 3;
  target = std::max<std::size_t>(std::min(target, count), 3);
  target -= target % 3;
  if (target >= count) return std::nullopt;
  std::vector<unsigned> out(count);
  float error = 0;
  std::size_t kept = meshopt_simplify(out.data(), indices.data(), count, positions.xyz.data(),
                                      positions.count, 12, target, 0.05F, 0, &error);
  if (kept > target + target / 4) {
    // The sloppy cut can take a small mesh down to nothing; the careful result stands then.
    std::vector<unsigned> sloppy(count);
    const std::size_t sloppy_kept =
        meshopt_simplifySloppy(sloppy.data(), indices.data(), count, positions.xyz.data(), positions.count,
                               12, target, 1.0F, &error);
    if (sloppy_kept >= 3 && sloppy_kept < kept) {
      out = std::move(sloppy);
      kept = sloppy_kept;
    }
  }
  if (kept < 3 || kept >= count) return std::nullopt;
  out.resize(kept);
  return out;
}

// Appends the indices as a new accessor (unsigned 32-bit) on a bufferView of its own.
int add_index_accessor(tinygltf::Model& model, const std::vector<unsigned>& indices) {
  tinygltf::Buffer& buffer = model.buffers.at(0);
  while (buffer.data.size() % 4 != 0) buffer.data.push_back(0);
  tinygltf::BufferView view;
  view.buffer = 0;
  view.byteOffset = buffer.data.size();
  view.byteLength = indices.size() * 4;
  view.target = TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER;
  const auto* raw = reinterpret_cast<const unsigned char*>(indices.data());
  buffer.data.insert(buffer.data.end(), raw, raw + view.byteLength);
  model.bufferViews.push_back(view);

  tinygltf::Accessor accessor;
  accessor.bufferView = static_cast<int>(model.bufferViews.size() - 1);
  accessor.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
  accessor.type = TINYGLTF_TYPE_SCALAR;
  accessor.count = indices.size();
  model.accessors.push_back(accessor);
  return static_cast<int>(model.accessors.size() - 1);
}

// The vertices a primitive draws: its indices, or its positions in order when it has none.
std::size_t drawn_vertices(const tinygltf::Model& model, const tinygltf::Primitive& primitive) {
  if (primitive.indices >= 0) return model.accessors.at(static_cast<std::size_t>(primitive.indices)).count;
  const auto p = primitive.attributes.find("POSITION");
  return p == primitive.attributes.end() ? 0 : model.accessors.at(static_cast<std::size_t>(p->second)).count;
}

std::uint64_t triangles_of(const tinygltf::Model& model, const tinygltf::Mesh& mesh) {
  std::uint64_t total = 0;
  for (const tinygltf::Primitive& primitive : mesh.primitives) {
    const std::size_t count = drawn_vertices(model, primitive);
    if (primitive.mode == kTriangles || primitive.mode == -1) total += count / 3;
    if (primitive.mode == TINYGLTF_MODE_TRIANGLE_STRIP || primitive.mode == TINYGLTF_MODE_TRIANGLE_FAN) {
      total += count >= 3 ? count - 2 : 0;
    }
  }
  return total;
}

bool has_triangle_list(const tinygltf::Model& model, int mesh) {
  if (mesh < 0 || static_cast<std::size_t>(mesh) >= model.meshes.size()) return false;
  const auto& primitives = model.meshes[static_cast<std::size_t>(mesh)].primitives;
  return std::any_of(primitives.begin(), primitives.end(), is_triangle_list);
}

// Whether the node names levels that all exist and draw at least one triangle per triangle list.
bool levels_are_whole(const tinygltf::Model& model, const tinygltf::Node& node) {
  const auto found = node.extensions.find(kLodExtension);
  if (found == node.extensions.end() || !found->second.Has("ids")) return false;
  const tinygltf::Value& ids = found->second.Get("ids");
  if (!ids.IsArray() || ids.ArrayLen() == 0) return false;
  for (std::size_t i = 0; i < ids.ArrayLen(); ++i) {
    if (!ids.Get(static_cast<int>(i)).IsInt()) return false;
    const int id = ids.Get(static_cast<int>(i)).GetNumberAsInt();
    if (id < 0 || static_cast<std::size_t>(id) >= model.nodes.size()) return false;
    const int mesh = model.nodes[static_cast<std::size_t>(id)].mesh;
    if (!has_triangle_list(model, mesh)) return false;
    for (const tinygltf::Primitive& primitive : model.meshes[static_cast<std::size_t>(mesh)].primitives) {
      if (is_triangle_list(primitive) && drawn_vertices(model, primitive) < 3) return false;
    }
  }
  return true;
}

// How often each node is drawn by the scene: a node reached along two paths counts twice.
Expected<std::vector<std::uint64_t>, std::string> node_instances(const tinygltf::Model& model) {
  std::vector<std::uint64_t> instances(model.nodes.size(), 0);
  std::vector<int> roots;
  if (!model.scenes.empty()) {
    const int scene = model.defaultScene >= 0 ? model.defaultScene : 0;
    roots = model.scenes.at(static_cast<std::size_t>(scene)).nodes;
  }
  std::vector<std::pair<int, std::size_t>> stack;
  for (int root : roots) stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node < 0 || static_cast<std::size_t>(node) >= model.nodes.size() || depth > model.nodes.size()) {
      return Failure("node hierarchy is not a tree");
    }
    ++instances[static_cast<std::size_t>(node)];
    for (int child : model.nodes[static_cast<std::size_t>(node)].children)
      stack.emplace_back(child, depth + 1);
  }
  return instances;
}

Expected<std::uint64_t, std::string> visible_triangles(const tinygltf::Model& model) {
  auto instances = node_instances(model);
  if (!instances) return Failure(instances.error());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    const int mesh = model.nodes[i].mesh;
    if (mesh < 0 || (*instances)[i] == 0) continue;
    total += (*instances)[i] * triangles_of(model, model.meshes.at(static_cast<std::size_t>(mesh)));
  }
  return total;
}

// Lowers every triangle list of the top level by the same fraction so the scene fits the budget.
// A scene it cannot bring within (many instances of a mesh already at its floor) is left over it:
// the metrics then report the count and the service blocks the export with its budget text.
Expected<void, std::string> fit_triangle_budget(tinygltf::Model& model, std::uint64_t budget) {
  auto visible = visible_triangles(model);
  if (!visible) return Failure(visible.error());
  for (int attempt = 0; attempt < 4 && *visible > budget; ++attempt) {
    // A little under the exact ratio: the simplifier lands near, not on, its target.
    const double ratio = static_cast<double>(budget) / static_cast<double>(*visible) * 0.95;
    for (tinygltf::Mesh& mesh : model.meshes) {
      for (tinygltf::Primitive& primitive : mesh.primitives) {
        if (!is_triangle_list(primitive)) continue;
        auto positions = read_positions(model, primitive);
        if (!positions) return Failure(positions.error());
        auto indices = read_indices(model, primitive, positions->count);
        if (!indices) return Failure(indices.error());
        const auto target = static_cast<std::size_t>(static_cast<double>(indices->size()) * ratio);
        if (auto lower = simplify(*indices, *positions, target)) {
          primitive.indices = add_index_accessor(model, *lower);
        }
      }
    }
    visible = visible_triangles(model);
    if (!visible) return Failure(visible.error());
  }
  return {};
}

// One lower mesh per level for each mesh with a triangle list; none for a mesh without. A primitive
// the simplifier cannot lower further keeps the indices of the level above (its floor), so a level
// never holds an empty primitive and a small mesh still has every level.
Expected<std::vector<int>, std::string> lower_meshes(tinygltf::Model& model, std::size_t mesh_index) {
  struct Source {
    std::size_t primitive = 0;
    Positions positions;
    std::vector<unsigned> indices;
    int above = -1;  // the index accessor of the level above; -1 draws the positions in order
    std::size_t above_count = 0;
  };
  std::vector<Source> sources;
  const std::vector<tinygltf::Primitive>& primitives = model.meshes[mesh_index].primitives;
  for (std::size_t p = 0; p < primitives.size(); ++p) {
    if (!is_triangle_list(primitives[p])) continue;
    auto positions = read_positions(model, primitives[p]);
    if (!positions) return Failure(positions.error());
    auto indices = read_indices(model, primitives[p], positions->count);
    if (!indices) return Failure(indices.error());
    const std::size_t count = indices->size();
    sources.push_back(
        Source{p, std::move(positions).value(), std::move(indices).value(), primitives[p].indices, count});
  }
  std::vector<int> levels;
  if (sources.empty()) return levels;
  for (const float fraction : kLodFractions) {
    tinygltf::Mesh lower = model.meshes[mesh_index];
    lower.name = lower.name.empty() ? std::string() : lower.name + "_lod" + std::to_string(levels.size() + 1);
    for (Source& source : sources) {
      const auto target = static_cast<std::size_t>(static_cast<float>(source.indices.size()) * fraction);
      auto reduced = simplify(source.indices, source.positions, target);
      if (reduced && reduced->size() < source.above_count) {
        source.above = add_index_accessor(model, *reduced);
        source.above_count = reduced->size();
      }
      lower.primitives[source.primitive].indices = source.above;
      lower.primitives[source.primitive].mode = kTriangles;
    }
    model.meshes.push_back(std::move(lower));
    levels.push_back(static_cast<int>(model.meshes.size() - 1));
  }
  return levels;
}

Expected<void, std::string> add_levels_of_detail(tinygltf::Model& model) {
  std::map<int, std::vector<int>> levels_of_mesh;
  const std::size_t original_meshes = model.meshes.size();
  for (std::size_t mesh = 0; mesh < original_meshes; ++mesh) {
    auto levels = lower_meshes(model, mesh);
    if (!levels) return Failure(levels.error());
    if (!levels->empty()) levels_of_mesh[static_cast<int>(mesh)] = std::move(levels).value();
  }
  const std::size_t original_nodes = model.nodes.size();
  // Room for every level node at once: the node type copies, not moves, when the vector grows, and
  // an instanced scene adds two nodes for each of its many nodes.
  std::size_t added = 0;
  for (std::size_t n = 0; n < original_nodes; ++n) {
    const auto found = levels_of_mesh.find(model.nodes[n].mesh);
    if (found != levels_of_mesh.end()) added += found->second.size();
  }
  model.nodes.reserve(original_nodes + added);
  bool any = false;
  for (std::size_t n = 0; n < original_nodes; ++n) {
    const auto found = levels_of_mesh.find(model.nodes[n].mesh);
    if (found == levels_of_mesh.end()) continue;
    tinygltf::Value::Array ids;
    for (int mesh : found->second) {
      // Same placement and skin; no children and no scene: only the extension reaches it.
      tinygltf::Node lower;
      lower.mesh = mesh;
      lower.skin = model.nodes[n].skin;
      lower.matrix = model.nodes[n].matrix;
      lower.translation = model.nodes[n].translation;
      lower.rotation = model.nodes[n].rotation;
      lower.scale = model.nodes[n].scale;
      model.nodes.push_back(std::move(lower));
      ids.emplace_back(static_cast<int>(model.nodes.size() - 1));
    }
    tinygltf::Value::Object extension;
    extension["ids"] = tinygltf::Value(std::move(ids));
    model.nodes[n].extensions[kLodExtension] = tinygltf::Value(std::move(extension));
    any = true;
  }
  if (any && std::find(model.extensionsUsed.begin(), model.extensionsUsed.end(), kLodExtension) ==
                 model.extensionsUsed.end()) {
    model.extensionsUsed.emplace_back(kLodExtension);
  }
  return {};
}

struct ImageSize {
  int width = 0;
  int height = 0;
  // Bytes a sample takes while decoding: 16-bit and floating-point images are decoded at their own
  // width before they are narrowed to 8 bits.
  int sample_bytes = 1;
};

std::optional<ImageSize> image_size(const Bytes& encoded) {
  int width = 0;
  int height = 0;
  int channels = 0;
  if (encoded.empty() || encoded.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  if (stbi_info_from_memory(encoded.data(), static_cast<int>(encoded.size()), &width, &height, &channels) ==
      0) {
    return std::nullopt;
  }
  if (width <= 0 || height <= 0) return std::nullopt;
  const int length = static_cast<int>(encoded.size());
  const int sample_bytes = stbi_is_hdr_from_memory(encoded.data(), length)      ? 4
                           : stbi_is_16_bit_from_memory(encoded.data(), length) ? 2
                                                                                : 1;
  return ImageSize{width, height, sample_bytes};
}

bool is_jpeg(const Bytes& encoded) { return encoded.size() >= 2 && encoded[0] == 0xFF && encoded[1] == 0xD8; }

void append_to(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

Expected<Bytes, std::string> scale_image(const Bytes& encoded, ImageSize size, std::uint32_t limit) {
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(encoded.data(), static_cast<int>(encoded.size()), &width, &height, &channels, 0);
  if (pixels == nullptr) return Failure("an image cannot be decoded for scaling");
  const double factor = static_cast<double>(limit) / static_cast<double>(std::max(size.width, size.height));
  const int new_width = std::max(1, static_cast<int>(std::floor(width * factor)));
  const int new_height = std::max(1, static_cast<int>(std::floor(height * factor)));
  std::vector<unsigned char> scaled(static_cast<std::size_t>(new_width) * new_height * channels);
  const int resized =
      stbir_resize_uint8(pixels, width, height, 0, scaled.data(), new_width, new_height, 0, channels);
  stbi_image_free(pixels);
  if (resized == 0) return Failure("an image cannot be scaled");
  Bytes out;
  const int written =
      is_jpeg(encoded)
          ? stbi_write_jpg_to_func(&append_to, &out, new_width, new_height, channels, scaled.data(), 90)
          : stbi_write_png_to_func(&append_to, &out, new_width, new_height, channels, scaled.data(),
                                   new_width * channels);
  if (written == 0 || out.empty()) return Failure("a scaled image cannot be encoded");
  return out;
}

// Every image ends up in a bufferView of the one buffer, and the buffer is rebuilt from the views,
// so replaced images leave no stale bytes behind.
Expected<void, std::string> scale_textures_and_pack(tinygltf::Model& model, std::uint32_t limit) {
  std::map<int, Bytes> replaced;
  std::vector<std::pair<std::size_t, Bytes>> detached;  // images that came without a bufferView
  for (std::size_t i = 0; i < model.images.size(); ++i) {
    tinygltf::Image& image = model.images[i];
    const auto size = image_size(image.image);
    if (!size) return Failure("an image cannot be measured");
    Bytes bytes = image.image;
    const std::uint64_t decoded_bytes = static_cast<std::uint64_t>(size->width) *
                                        static_cast<std::uint64_t>(size->height) * 4 *
                                        static_cast<std::uint64_t>(size->sample_bytes);
    if (static_cast<std::uint32_t>(std::max(size->width, size->height)) > limit &&
        decoded_bytes <= kMaxDecodedImageBytes) {
      auto scaled = scale_image(image.image, *size, limit);
      if (!scaled) return Failure(scaled.error());
      bytes = std::move(scaled).value();
      if (!is_jpeg(bytes)) image.mimeType = "image/png";
    }
    if (image.mimeType.empty()) image.mimeType = is_jpeg(bytes) ? "image/jpeg" : "image/png";
    image.image.clear();
    image.uri.clear();
    if (image.bufferView >= 0) {
      replaced[image.bufferView] = std::move(bytes);
    } else {
      detached.emplace_back(i, std::move(bytes));
    }
  }

  Bytes packed;
  for (std::size_t v = 0; v < model.bufferViews.size(); ++v) {
    tinygltf::BufferView& view = model.bufferViews[v];
    while (packed.size() % 4 != 0) packed.push_back(0);
    const auto found = replaced.find(static_cast<int>(v));
    if (found != replaced.end()) {
      packed.insert(packed.end(), found->second.begin(), found->second.end());
      view.byteLength = found->second.size();
    } else {
      const Bytes& source = model.buffers.at(static_cast<std::size_t>(view.buffer)).data;
      if (view.byteOffset + view.byteLength > source.size())
        return Failure("bufferView reaches past its buffer");
      packed.insert(packed.end(), source.begin() + static_cast<std::ptrdiff_t>(view.byteOffset),
                    source.begin() + static_cast<std::ptrdiff_t>(view.byteOffset + view.byteLength));
    }
    view.byteOffset = packed.size() - view.byteLength;
    view.buffer = 0;
  }
  for (auto& [image, bytes] : detached) {
    while (packed.size() % 4 != 0) packed.push_back(0);
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = packed.size();
    view.byteLength = bytes.size();
    packed.insert(packed.end(), bytes.begin(), bytes.end());
    model.bufferViews.push_back(view);
    model.images[image].bufferView = static_cast<int>(model.bufferViews.size() - 1);
  }
  while (packed.size() % 4 != 0) packed.push_back(0);
  model.buffers.resize(1);
  model.buffers[0].uri.clear();
  model.buffers[0].data = std::move(packed);
  return {};
}

Expected<Bytes, std::string> image_bytes(const tinygltf::Model& model, const tinygltf::Image& image) {
  if (image.bufferView < 0) return image.image;
  const tinygltf::BufferView& view = model.bufferViews.at(static_cast<std::size_t>(image.bufferView));
  const Bytes& buffer = model.buffers.at(static_cast<std::size_t>(view.buffer)).data;
  if (view.byteOffset + view.byteLength > buffer.size()) return Failure("image reaches past its buffer");
  return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(view.byteOffset),
               buffer.begin() + static_cast<std::ptrdiff_t>(view.byteOffset + view.byteLength));
}

}  // namespace

Expected<Profile, std::string> parse_profile(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return Failure("configuration: " + parsed.error().display());
  if (!parsed->is_object()) return Failure("configuration is not an object");
  Profile profile;
  const auto number = [&](std::string_view key, std::uint64_t& out) -> bool {
    const json::Value* value = parsed->find(key);
    if (value == nullptr || value->kind() != json::Value::Kind::Uint) return false;
    out = value->as_uint();
    return true;
  };
  std::uint64_t side = 0;
  const json::Value* lods = parsed->find("generateLods");
  if (!number("maxTextureDimension", side) || side == 0 || side > UINT32_MAX ||
      !number("maxVisibleTriangles", profile.max_visible_triangles) ||
      !number("maxTextureBytes", profile.max_texture_bytes) || lods == nullptr || !lods->is_bool()) {
    return Failure("configuration lacks a limit or gives one of the wrong type");
  }
  profile.max_texture_dimension = static_cast<std::uint32_t>(side);
  profile.generate_lods = lods->as_bool();
  return profile;
}

Expected<void, std::string> apply_passes(const fs::path& input, const fs::path& output,
                                         const Profile& profile) {
  auto model = load_glb(input);
  if (!model) return Failure(model.error());
  if (model->buffers.empty()) model->buffers.emplace_back();
  if (auto fitted = fit_triangle_budget(*model, profile.max_visible_triangles); !fitted) return fitted;
  if (profile.generate_lods) {
    if (auto added = add_levels_of_detail(*model); !added) return added;
  }
  if (auto packed = scale_textures_and_pack(*model, profile.max_texture_dimension); !packed) return packed;

  tinygltf::TinyGLTF writer;
  if (!writer.WriteGltfSceneToFile(&*model, output.string(), true, true, false, true)) {
    return Failure("cannot write " + output.string());
  }
  return {};
}

Expected<Metrics, std::string> measure_glb(const fs::path& glb) {
  auto model = load_glb(glb);
  if (!model) return Failure(model.error());
  Metrics metrics;
  auto visible = visible_triangles(*model);
  if (!visible) return Failure(visible.error());
  metrics.visible_triangles = *visible;

  for (const tinygltf::Image& image : model->images) {
    auto bytes = image_bytes(*model, image);
    if (!bytes) return Failure(bytes.error());
    const auto size = image_size(*bytes);
    if (!size) return Failure("an image of the derivative cannot be measured");
    metrics.texture_bytes += bytes->size();
    metrics.max_texture_dimension = std::max(metrics.max_texture_dimension,
                                             static_cast<std::uint32_t>(std::max(size->width, size->height)));
  }

  // Levels count only when every drawn node with a triangle list names its levels and no level
  // holds a triangle list of fewer than 3 indices: the same floor the level pass keeps.
  auto instances = node_instances(*model);
  if (!instances) return Failure(instances.error());
  bool any_level = false;
  bool every_mesh_has_them = true;
  for (std::size_t n = 0; n < model->nodes.size(); ++n) {
    const tinygltf::Node& node = model->nodes[n];
    if (node.mesh < 0 || (*instances)[n] == 0 || !has_triangle_list(*model, node.mesh)) continue;
    if (levels_are_whole(*model, node)) {
      any_level = true;
    } else {
      every_mesh_has_them = false;
    }
  }
  metrics.has_generated_lods = any_level && every_mesh_has_them;
  return metrics;
}

std::string metrics_to_json(const Metrics& metrics) {
  // Written in the reader's declared order by hand: the kit's objects keep keys sorted.
  std::string out = "{\"maxTextureDimension\":" + std::to_string(metrics.max_texture_dimension) +
                    ",\"hasGeneratedLods\":" + (metrics.has_generated_lods ? "true" : "false") +
                    ",\"visibleTriangles\":" + std::to_string(metrics.visible_triangles) +
                    ",\"textureBytes\":" + std::to_string(metrics.texture_bytes) + "}";
  return out;
}

}  // namespace qm::optimizer
