/*
 * Builds optimizer test inputs in memory: binary glTF (GLB) files, split glTF JSON with a separate
 * buffer and image, and raw PNG, JPEG and ZIP bytes. It also builds small meshes as PrimitiveData
 * lists. Geometry and images are first written into one byte buffer while their start offsets are
 * recorded. JSON is then built by string concatenation, with bufferViews pointing at those offsets
 * and accessors numbered in the order they were added. glb_of wraps the JSON and buffer into the
 * GLB container. The helpers share no state; each call returns fresh strings.
 */
#include "tools/optimizer/model_builder.hpp"

#include <stb_image_write.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace qm::optimizer::testing {

namespace {

// Appends the value's raw bytes in host byte order; put_u16 and put_float below do the same for
// their types.
void put_u32(std::string& out, std::uint32_t v) {
  char raw[4];
  std::memcpy(raw, &v, 4);
  out.append(raw, 4);
}
void put_u16(std::string& out, std::uint16_t v) {
  char raw[2];
  std::memcpy(raw, &v, 2);
  out.append(raw, 2);
}
void put_float(std::string& out, float v) {
  char raw[4];
  std::memcpy(raw, &v, 4);
  out.append(raw, 4);
}
// Pads to a multiple of four bytes. Binary data is padded with '\0'; glb_of pads JSON text with '
// '.
void pad4(std::string& out, char with) {
  while (out.size() % 4 != 0) out.push_back(with);
}

// Write callback for stb_image_write. context is the std::string to append to, so encoded output
// builds up in the order stb emits it.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Explicit texture_bytes take precedence over garbage_texture, which takes precedence over the
// generated image. garbage_texture gives 64 copies of one byte instead of an encoded image.
std::string make_texture(const ModelShape& shape) {
  if (!shape.texture_bytes.empty()) return shape.texture_bytes;
  if (shape.garbage_texture) return std::string(64, '\x5a');
  const int side = shape.texture_side;
  // Three bytes per pixel, packed RGB with no row padding; this is why the PNG row stride below is
  // side * 3.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 3];
      // A gradient where red rises with x and green with y. With side 4, x = 3 gives 3 * 255 / 4 =
      // 191.
      p[0] = static_cast<unsigned char>(x * 255 / side);
      p[1] = static_cast<unsigned char>(y * 255 / side);
      p[2] = 128;
    }
  }
  std::string out;
  if (shape.jpeg) {
    // JPEG is encoded at quality 80; PNG is lossless, so its pixels match the gradient exactly.
    stbi_write_jpg_to_func(&append_bytes, &out, side, side, 3, pixels.data(), 80);
  } else {
    stbi_write_png_to_func(&append_bytes, &out, side, side, 3, pixels.data(), side * 3);
  }
  return out;
}

// Output of make_parts. The image bytes are kept apart from bin so a split model can write the
// image as its own file.
struct Parts {
  std::string json;  // without the buffer's uri and the image's source
  std::string bin;
  std::string image;
};

// Layout of the buffer: grid positions, grid uvs, grid indices, quad positions, quad uvs, quad
// indices, then the image when it is embedded.
Parts make_parts(const ModelShape& shape, bool embed_image, const std::string& bin_uri,
                 const std::string& image_uri) {
  // n cells per side need n + 1 vertices per side, and positions and uvs divide by n, so n is
  // expected to be at least 1. With n = 2 there are 9 vertices, 8 triangles and 24 indices.
  const int n = shape.grid_cells;
  const int side = n + 1;
  std::string bin;
  // Each section's start is read from bin.size() just before it is written. These offsets become
  // the bufferView byteOffsets below, so the sections must be written in this order.
  const std::size_t grid_positions = bin.size();
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      put_float(bin, static_cast<float>(x) / n);
      put_float(bin, static_cast<float>(y) / n);
      // A gentle wave, so the simplifier has curvature to keep and flat parts to drop.
      put_float(bin, 0.05F * static_cast<float>((x * 7 + y * 3) % 11) / 11.0F);
    }
  }
  const std::size_t grid_uvs = bin.size();
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      put_float(bin, static_cast<float>(x) / n);
      put_float(bin, static_cast<float>(y) / n);
    }
  }
  const std::size_t grid_indices = bin.size();
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Each cell uses corners a, b on its row and c, d on the row above, and becomes triangles
      // a-b-d and a-d-c. With side 3, the cell at x = 1, y = 0 has a = 1, b = 2, c = 4, d = 5.
      const auto a = static_cast<std::uint32_t>(y * side + x);
      const std::uint32_t b = a + 1, c = a + static_cast<std::uint32_t>(side), d = c + 1;
      for (std::uint32_t i : {a, b, d, a, d, c}) put_u32(bin, i);
    }
  }
  // Indices are 4 bytes each, so the index accessor's count is this length divided by 4.
  const std::size_t grid_index_bytes = bin.size() - grid_indices;
  const std::size_t quad_positions = bin.size();
  // A separate unit quad spanning x from 2 to 3, beside the grid, with its own uvs and 16-bit
  // indices. Its sizes (4 vertices of 12 bytes = 48, 4 uvs of 8 bytes = 32, 6 indices of 2 bytes =
  // 12) are written as fixed numbers in the bufferViews below.
  for (float v : {2.F, 0.F, 0.F, 3.F, 0.F, 0.F, 3.F, 1.F, 0.F, 2.F, 1.F, 0.F}) put_float(bin, v);
  const std::size_t quad_uvs = bin.size();
  for (float v : {0.F, 0.F, 1.F, 0.F, 1.F, 1.F, 0.F, 1.F}) put_float(bin, v);
  const std::size_t quad_indices = bin.size();
  for (std::uint16_t i : {0, 1, 2, 0, 2, 3}) put_u16(bin, i);
  // Keeps the next offset, where an embedded image may start, on a 4-byte boundary.
  pad4(bin, '\0');

  // A model counts as textured when any texture source is given. Otherwise no material, textures
  // or images are emitted, and primitives carry no material.
  const bool textured = shape.texture_side > 0 || shape.garbage_texture || !shape.texture_bytes.empty();
  std::string image = textured ? make_texture(shape) : std::string();
  std::size_t image_offset = 0;
  // The image joins the buffer only when embedded. A split model returns it separately and refers
  // to it by uri, leaving image_offset at 0 and unused.
  if (textured && embed_image) {
    image_offset = bin.size();
    bin += image;
    pad4(bin, '\0');
  }
  const std::size_t vertices = static_cast<std::size_t>(side) * side;
  const auto num = [](std::size_t v) { return std::to_string(v); };

  // Node 0 holds the grid mesh moved to z = -1. Node 1 exists only with with_quad and holds the
  // quad mesh. Accessors 0 to 2 belong to the grid and 3 to 5 to the quad, each reading the
  // bufferView with the same number.
  std::string j =
      R"({"asset":{"version":"2.0","generator":"quillmere tests"},"scene":0,"scenes":[{"nodes":[0)";
  j += shape.with_quad ? ",1]}]," : "]}],";
  j += R"("nodes":[{"mesh":0,"translation":[0,0,-1]})";
  if (shape.with_quad) j += R"(,{"mesh":1})";
  j += "],";
  const std::string material = textured ? R"(,"material":0)" : "";
  j += R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"indices":2)" + material +
       "}]}";
  if (shape.with_quad)
    j += R"(,{"primitives":[{"attributes":{"POSITION":3,"TEXCOORD_0":4},"indices":5)" + material + "}]}";
  j += "],";
  if (textured) {
    j +=
        R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],"textures":[{"source":0}],)";
    j += R"("images":[{)";
    if (embed_image) {
      // The embedded image is bufferView 6, the view appended after the six geometry views.
      j += R"("bufferView":6,"mimeType":")" + std::string(shape.jpeg ? "image/jpeg" : "image/png") + "\"";
    } else {
      j += R"("uri":")" + image_uri + "\"";
    }
    j += "}],";
  }
  j += R"("accessors":[)";
  // The declared bounds match the grid: x and y span 0 to 1, and the wave keeps z under 0.05.
  j += R"({"bufferView":0,"componentType":5126,"count":)" + num(vertices) +
       R"(,"type":"VEC3","min":[0,0,0],"max":[1,1,0.05]},)";
  j += R"({"bufferView":1,"componentType":5126,"count":)" + num(vertices) + R"(,"type":"VEC2"},)";
  j += R"({"bufferView":2,"componentType":5125,"count":)" + num(grid_index_bytes / 4) +
       R"(,"type":"SCALAR"},)";
  j += R"({"bufferView":3,"componentType":5126,"count":4,"type":"VEC3","min":[2,0,0],"max":[3,1,0]},)";
  j += R"({"bufferView":4,"componentType":5126,"count":4,"type":"VEC2"},)";
  j += R"({"bufferView":5,"componentType":5123,"count":6,"type":"SCALAR"}],)";
  j += R"("bufferViews":[)";
  // Each byteLength is the difference between two recorded offsets. With n = 2, positions take 9 *
  // 12 = 108 bytes and uvs 9 * 8 = 72.
  j += R"({"buffer":0,"byteOffset":)" + num(grid_positions) + R"(,"byteLength":)" +
       num(grid_uvs - grid_positions) + R"(,"target":34962},)";
  j += R"({"buffer":0,"byteOffset":)" + num(grid_uvs) + R"(,"byteLength":)" + num(grid_indices - grid_uvs) +
       R"(,"target":34962},)";
  j += R"({"buffer":0,"byteOffset":)" + num(grid_indices) + R"(,"byteLength":)" + num(grid_index_bytes) +
       R"(,"target":34963},)";
  j += R"({"buffer":0,"byteOffset":)" + num(quad_positions) + R"(,"byteLength":48,"target":34962},)";
  j += R"({"buffer":0,"byteOffset":)" + num(quad_uvs) + R"(,"byteLength":32,"target":34962},)";
  j += R"({"buffer":0,"byteOffset":)" + num(quad_indices) + R"(,"byteLength":12,"target":34963})";
  if (textured && embed_image) {
    j += R"(,{"buffer":0,"byteOffset":)" + num(image_offset) + R"(,"byteLength":)" + num(image.size()) + "}";
  }
  j += "],";
  // byteLength covers the embedded image and its padding. The uri is added only for a non-empty
  // bin_uri; make_glb passes an empty one, so its buffer has no uri.
  j += R"("buffers":[{"byteLength":)" + num(bin.size());
  if (!bin_uri.empty()) j += R"(,"uri":")" + bin_uri + "\"";
  j += "}]}";
  return Parts{std::move(j), std::move(bin), std::move(image)};
}

// The JSON is padded with spaces before its length is written, but bin is appended as given, so
// callers pad it themselves. The total is a 12-byte header, plus two 8-byte chunk headers, plus
// the payloads: 100 bytes of JSON and 200 of bin make 328.
std::string glb_of(std::string json, const std::string& bin) {
  pad4(json, ' ');
  std::string out = "glTF";
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  put_u32(out, 0x4E4F534A);
  out += json;
  put_u32(out, static_cast<std::uint32_t>(bin.size()));
  put_u32(out, 0x004E4942);
  out += bin;
  return out;
}

// %.9g prints enough significant digits for a float to read back unchanged, so written bounds
// equal the stored extremes.
std::string number(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

// Most significant byte first, as PNG fields need: 13 becomes 00 00 00 0D.
void put_u32_big(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The CRC covers the four type bytes and the data but not the length field.
void put_png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32_big(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32_big(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                    static_cast<uInt>(typed.size()))));
}

// A PNG (8-bit RGB) of the declared size whose image data is `rows` black rows, deflated.
std::string png_with_rows(std::uint32_t width, std::uint32_t height, std::uint32_t rows,
                          std::uint8_t bit_depth = 8) {
  // Only `rows` rows are deflated, whatever the declared height, so with fewer rows the file
  // declares more pixels than it holds.
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32_big(header, width);
  put_u32_big(header, height);
  header += static_cast<char>(bit_depth);
  header += std::string("\x02\x00\x00\x00", 4);
  put_png_chunk(out, "IHDR", header);

  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  // A filter byte, then three samples a pixel.
  std::vector<unsigned char> row(1 + static_cast<std::size_t>(width) * 3 * (bit_depth / 8), 0);
  std::string data;
  std::vector<unsigned char> chunk(1 << 16);
  // The loop runs rows + 1 times; the last pass feeds no input and finishes the stream. The inner
  // loop repeats while deflate fills the whole 64 KiB chunk, since a full output buffer can mean
  // more output is pending.
  for (std::uint32_t y = 0; y <= rows; ++y) {
    const bool last = y == rows;
    stream.next_in = last ? nullptr : row.data();
    stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      data.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  // Frees zlib's internal state; the compressed bytes are already in data.
  deflateEnd(&stream);
  put_png_chunk(out, "IDAT", data);
  // The empty end chunk still carries its length and CRC.
  put_png_chunk(out, "IEND", "");
  return out;
}

// The returned object has no closing brace, so callers can append min and max before closing it.
std::string make_accessor(std::size_t view, int component_type, std::size_t count, const char* type) {
  return R"({"bufferView":)" + std::to_string(view) + R"(,"componentType":)" +
         std::to_string(component_type) + R"(,"count":)" + std::to_string(count) + R"(,"type":")" + type +
         "\"";
}

}  // namespace

// Embeds the image and passes empty uris, so the buffer refers to the GLB's own binary chunk.
std::string make_glb(const ModelShape& shape) {
  Parts parts = make_parts(shape, true, "", "");
  return glb_of(std::move(parts.json), parts.bin);
}

// One triangle in the z = 0 plane with indices 0, 1, 2.
MeshData one_triangle() { return {PrimitiveData{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}}; }

MeshData cube() {
  PrimitiveData cube;
  for (int corner = 0; corner < 8; ++corner) {
    // Bit 0 of the corner number gives x, bit 1 gives y and bit 2 gives z: corner 5, binary 101,
    // is (1, 0, 1).
    for (int axis = 0; axis < 3; ++axis) cube.positions.push_back(static_cast<float>((corner >> axis) & 1));
  }
  // Each face as two triangles, wound outwards.
  const std::uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& f : faces) {
    for (std::uint32_t i : {f[0], f[1], f[2], f[0], f[2], f[3]}) cube.indices.push_back(i);
  }
  return {cube};
}

// An icosahedron built on the golden ratio t, projected onto the unit sphere. Each of its 20 faces
// is split once into four through edge midpoints, giving 80 triangles and 12 + 30 = 42 vertices.
MeshData sphere() {
  const float t = (1.0F + std::sqrt(5.0F)) / 2.0F;
  std::vector<std::array<float, 3>> corners = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                               {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                               {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::array<std::uint32_t, 3>> faces = {
      {0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
      {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
      {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  const auto on_sphere = [](std::array<float, 3> p) {
    const float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return std::array<float, 3>{p[0] / length, p[1] / length, p[2] / length};
  };
  for (auto& c : corners) c = on_sphere(c);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> middles;
  const auto middle = [&](std::uint32_t a, std::uint32_t b) {
    // minmax makes edge (a, b) and edge (b, a) the same key, so the two faces that share an edge
    // share one midpoint vertex instead of each adding its own.
    const std::pair<std::uint32_t, std::uint32_t> key = std::minmax(a, b);
    const auto found = middles.find(key);
    if (found != middles.end()) return found->second;
    // The argument is built before push_back, so corners[a] and corners[b] are read before the
    // vector can reallocate.
    corners.push_back(on_sphere({(corners[a][0] + corners[b][0]) / 2, (corners[a][1] + corners[b][1]) / 2,
                                 (corners[a][2] + corners[b][2]) / 2}));
    const auto index = static_cast<std::uint32_t>(corners.size() - 1);
    middles.emplace(key, index);
    return index;
  };
  PrimitiveData out;
  for (const auto& [a, b, c] : faces) {
    const std::uint32_t ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
    // Each corner forms a triangle with its two adjacent midpoints, and the three midpoints form
    // the centre triangle, all with the original winding.
    for (std::uint32_t i : {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca}) out.indices.push_back(i);
  }
  for (const auto& c : corners) out.positions.insert(out.positions.end(), c.begin(), c.end());
  return {out};
}

MeshData points_and_lines() {
  // Aggregate order is positions, indices, indexed, mode. The first primitive is five unindexed
  // positions. The second is a square at z = 2 whose indices come in pairs, one pair per side.
  PrimitiveData points{{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, {}, false, 0};
  PrimitiveData lines{{0, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1, 2}, {0, 1, 1, 2, 2, 3, 3, 0}, true, 1};
  return {points, lines};
}

// Copies the vertex for every index, so shared vertices repeat: a cube's 8 positions become 36.
// Each result is unindexed and keeps its mode. Every index must be below the vertex count.
MeshData without_indices(const MeshData& mesh) {
  MeshData out;
  for (const PrimitiveData& primitive : mesh) {
    PrimitiveData flat{{}, {}, false, primitive.mode};
    for (std::uint32_t i : primitive.indices) {
      flat.positions.insert(flat.positions.end(), primitive.positions.begin() + i * 3,
                            primitive.positions.begin() + i * 3 + 3);
    }
    out.push_back(std::move(flat));
  }
  return out;
}

// Every primitive gets a position bufferView and accessor, plus an index view and accessor when
// indexed. Accessor numbers count up in that order, and the mesh JSON refers to them by that
// counter. Each mesh is placed `instances` times, every placement a root node.
std::string make_scene_glb(const std::vector<MeshData>& meshes, int instances) {
  std::string bin;
  std::string views;
  std::string accessors;
  std::string mesh_json;
  std::size_t view_count = 0;
  // Padding comes before the offset is recorded, so every view starts on a 4-byte boundary. The
  // lambda returns the index of the view it just added.
  const auto add_view = [&](const std::string& bytes, int target) {
    pad4(bin, '\0');
    views += std::string(view_count == 0 ? "" : ",") + R"({"buffer":0,"byteOffset":)" +
             std::to_string(bin.size()) + R"(,"byteLength":)" + std::to_string(bytes.size()) +
             R"(,"target":)" + std::to_string(target) + "}";
    bin += bytes;
    return view_count++;
  };
  std::size_t accessor_count = 0;
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    mesh_json += std::string(m == 0 ? "" : ",") + R"({"primitives":[)";
    for (std::size_t p = 0; p < meshes[m].size(); ++p) {
      const PrimitiveData& primitive = meshes[m][p];
      std::string positions;
      // Bounds are kept per axis using i % 3; the infinite starting values are replaced by the
      // first coordinate on each axis.
      float low[3] = {INFINITY, INFINITY, INFINITY};
      float high[3] = {-INFINITY, -INFINITY, -INFINITY};
      for (std::size_t i = 0; i < primitive.positions.size(); ++i) {
        put_float(positions, primitive.positions[i]);
        low[i % 3] = std::min(low[i % 3], primitive.positions[i]);
        high[i % 3] = std::max(high[i % 3], primitive.positions[i]);
      }
      accessors += std::string(accessor_count == 0 ? "" : ",") +
                   make_accessor(add_view(positions, 34962), 5126, primitive.positions.size() / 3, "VEC3") +
                   R"(,"min":[)" + number(low[0]) + "," + number(low[1]) + "," + number(low[2]) +
                   R"(],"max":[)" + number(high[0]) + "," + number(high[1]) + "," + number(high[2]) + "]}";
      const std::size_t position_accessor = accessor_count++;
      mesh_json += std::string(p == 0 ? "" : ",") + R"({"attributes":{"POSITION":)" +
                   std::to_string(position_accessor) + R"(},"mode":)" + std::to_string(primitive.mode);
      // Unindexed primitives get no index view or indices accessor.
      if (primitive.indexed) {
        std::string indices;
        for (std::uint32_t i : primitive.indices) put_u32(indices, i);
        accessors +=
            "," + make_accessor(add_view(indices, 34963), 5125, primitive.indices.size(), "SCALAR") + "}";
        mesh_json += R"(,"indices":)" + std::to_string(accessor_count++);
      }
      mesh_json += "}";
    }
    mesh_json += "]}";
  }
  // The final pad makes the binary chunk length a multiple of four.
  pad4(bin, '\0');
  std::string nodes;
  std::string roots;
  int node = 0;
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    // node counts across all meshes, so the layout continues from mesh to mesh: node 250 sits at x
    // = 3 * 50 = 150, z = 3 * 2 = 6.
    for (int i = 0; i < instances; ++i, ++node) {
      // Side by side on a plane, 100 to a row.
      const std::string where =
          "[" + std::to_string(3 * (node % 100)) + ",0," + std::to_string(3 * (node / 100)) + "]";
      nodes += std::string(node == 0 ? "" : ",") + R"({"mesh":)" + std::to_string(m) + R"(,"translation":)" +
               where + "}";
      roots += std::string(node == 0 ? "" : ",") + std::to_string(node);
    }
  }
  std::string json =
      R"({"asset":{"version":"2.0","generator":"quillmere tests"},"scene":0,"scenes":[{"nodes":[)" + roots +
      R"(]}],"nodes":[)" + nodes + R"(],"meshes":[)" + mesh_json + R"(],"accessors":[)" + accessors +
      R"(],"bufferViews":[)" + views + R"(],"buffers":[{"byteLength":)" + std::to_string(bin.size()) + "}]}";
  return glb_of(std::move(json), bin);
}

std::string make_png_declaring(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth) {
  // The header declares width by height, but only two rows of data follow.
  return png_with_rows(width, height, 2, bit_depth);
}

std::string make_black_png(std::uint32_t width, std::uint32_t height) {
  // All height rows are present, every sample zero.
  return png_with_rows(width, height, height);
}

std::string make_noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  // A linear congruential sequence seeded from seed, so the same seed always gives the same
  // pixels. Each byte is the top 8 bits of the state.
  std::uint32_t state = seed * 2654435761U + 1;
  for (unsigned char& p : pixels) {
    state = state * 1664525U + 1013904223U;
    p = static_cast<unsigned char>(state >> 24);
  }
  std::string out;
  stbi_write_png_to_func(&append_bytes, &out, static_cast<int>(width), static_cast<int>(height), 3,
                         pixels.data(), static_cast<int>(width * 3));
  return out;
}

// Each 3-byte group becomes four digits. A final group of 1 byte ends in "==" and one of 2 bytes
// in "=". For example "M" gives "TQ==".
std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kDigits[(group >> 18) & 63]);
    out.push_back(kDigits[(group >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kDigits[group & 63] : '=');
  }
  return out;
}

// One unit quad geometry, accessors 0 to 2, is shared by every mesh. Quad q gets mesh q, material
// q and texture q, and the texture's image index comes from texture_images[q], so several textures
// may point at one image. Each image_views entry becomes a bufferView numbered from 3, at
// images_at plus its offset.
SplitModel make_textured_quads(const TexturedQuads& quads) {
  const auto num = [](std::size_t v) { return std::to_string(v); };
  std::string bin;
  for (float v : {0.F, 0.F, 0.F, 1.F, 0.F, 0.F, 1.F, 1.F, 0.F, 0.F, 1.F, 0.F}) put_float(bin, v);
  // v is flipped: vertices at y = 0 get v = 1.
  for (float v : {0.F, 1.F, 1.F, 1.F, 1.F, 0.F, 0.F, 0.F}) put_float(bin, v);
  for (std::uint16_t i : {0, 1, 2, 0, 2, 3}) put_u16(bin, i);
  pad4(bin, '\0');
  // The geometry takes 48 + 32 + 12 = 92 bytes, padded to 96, so image offsets are relative to
  // byte 96.
  const std::size_t images_at = bin.size();
  bin += quads.image_bytes;
  pad4(bin, '\0');

  std::string nodes, meshes, materials, textures, roots;
  for (std::size_t q = 0; q < quads.texture_images.size(); ++q) {
    const std::string comma = q == 0 ? "" : ",";
    roots += comma + num(q);
    // 100 quads per row, 2 units apart: quad 150 sits at (100, 2).
    nodes += comma + R"({"mesh":)" + num(q) + R"(,"translation":[)" + num(q % 100 * 2) + "," +
             num(q / 100 * 2) + ",0]}";
    meshes += comma +
              R"({"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"indices":2,"material":)" +
              num(q) + "}]}";
    materials += comma + R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":)" + num(q) + "}}}";
    textures += comma + R"({"source":)" + std::to_string(quads.texture_images[q]) + "}";
  }
  std::string images;
  for (std::size_t i = 0; i < quads.images.size(); ++i) {
    const QuadImage& image = quads.images[i];
    images += std::string(i == 0 ? "" : ",") + "{";
    // An image with no uri reads bufferView 3 + view, the view-th entry of image_views.
    images += image.uri.empty() ? R"("bufferView":)" + std::to_string(3 + image.view)
                                : R"("uri":")" + image.uri + "\"";
    if (!image.mime_type.empty()) images += R"(,"mimeType":")" + image.mime_type + "\"";
    images += "}";
  }
  std::string views = R"({"buffer":0,"byteOffset":0,"byteLength":48,"target":34962},)"
                      R"({"buffer":0,"byteOffset":48,"byteLength":32,"target":34962},)"
                      R"({"buffer":0,"byteOffset":80,"byteLength":12,"target":34963})";
  for (const auto& [offset, length] : quads.image_views) {
    views +=
        R"(,{"buffer":0,"byteOffset":)" + num(images_at + offset) + R"(,"byteLength":)" + num(length) + "}";
  }
  std::string j =
      R"({"asset":{"version":"2.0","generator":"quillmere tests"},"scene":0,"scenes":[{"nodes":[)" + roots +
      R"(]}],"nodes":[)" + nodes + R"(],"meshes":[)" + meshes + R"(],"materials":[)" + materials +
      R"(],"textures":[)" + textures + R"(],"images":[)" + images + "],";
  j +=
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
      R"({"bufferView":1,"componentType":5126,"count":4,"type":"VEC2"},)"
      R"({"bufferView":2,"componentType":5123,"count":6,"type":"SCALAR"}],)";
  j += R"("bufferViews":[)" + views + R"(],"buffers":[{"byteLength":)" + num(bin.size());
  if (!quads.bin_uri.empty()) j += R"(,"uri":")" + quads.bin_uri + "\"";
  j += "}]}";
  // Images live either inside bin or behind their uri, so no separate image bytes are returned.
  return SplitModel{std::move(j), std::move(bin), {}};
}

std::string make_textured_quads_glb(const TexturedQuads& quads) {
  SplitModel model = make_textured_quads(quads);
  return glb_of(std::move(model.gltf), model.bin);
}

// Builds a JPEG whose frame header declares width and height, followed by a fixed tiny scan. Each
// segment is 0xFF, a marker byte, then a big-endian length that counts its own two bytes, so a
// 65-byte body is written as 67.
std::string make_jpeg_declaring(std::uint16_t width, std::uint16_t height) {
  std::string out("\xFF\xD8", 2);
  const auto segment = [&](unsigned char marker, const std::string& body) {
    out.push_back('\xFF');
    out.push_back(static_cast<char>(marker));
    const auto length = static_cast<std::uint16_t>(body.size() + 2);
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out += body;
  };
  segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));  // one quantisation table of ones
  std::string frame("\x08", 1);                                   // 8-bit samples
  // Height is stored before width, each as two big-endian bytes.
  for (std::uint16_t v : {height, width}) {
    frame.push_back(static_cast<char>(v >> 8));
    frame.push_back(static_cast<char>(v & 0xFF));
  }
  frame += std::string("\x01\x01\x11\x00", 4);  // one grey component, no subsampling
  segment(0xC0, frame);
  // One code each: a DC difference of 0 and an end of block, so every block reads as flat grey.
  const std::string one_code = std::string(1, '\x01') + std::string(15, '\0') + std::string(1, '\0');
  segment(0xC4, std::string(1, '\x00') + one_code);
  segment(0xC4, std::string(1, '\x10') + one_code);
  segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  out += std::string(32, '\0');
  out += std::string("\xFF\xD9", 2);
  return out;
}

// The image is not embedded. The JSON refers to bin_uri and image_uri, and the caller writes bin
// and image under those names.
SplitModel make_split_gltf(const ModelShape& shape, const std::string& bin_uri,
                           const std::string& image_uri) {
  Parts parts = make_parts(shape, false, bin_uri, image_uri);
  return SplitModel{std::move(parts.json), std::move(parts.bin), std::move(parts.image)};
}

// Writes an uncompressed archive. Each file gets a local header followed by its bytes. A matching
// central-directory entry records the local header's offset. The central directory follows all
// file data, and the closing record gives its size, offset and entry count. Sizes, offsets and
// counts are cast to 32 or 16 bits, so inputs must fit those widths.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  std::string central;
  for (const auto& [name, data] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // The offset is taken before the local header is written, so the central entry points at the
    // header, not at the data.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    put_u32(out, 0x04034b50);
    put_u16(out, 20);
    put_u16(out, 0);
    put_u16(out, 0);  // stored
    put_u16(out, 0);
    put_u16(out, 0x21);
    put_u32(out, crc);
    // Stored data is not compressed, so the compressed and uncompressed sizes are written equal.
    put_u32(out, size);
    put_u32(out, size);
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    put_u16(out, 0);
    out += name;
    out += data;

    put_u32(central, 0x02014b50);
    put_u16(central, 0x031e);  // made by Unix
    put_u16(central, 20);
    put_u16(central, 0);
    put_u16(central, 0);
    put_u16(central, 0);
    put_u16(central, 0x21);
    put_u32(central, crc);
    put_u32(central, size);
    put_u32(central, size);
    put_u16(central, static_cast<std::uint16_t>(name.size()));
    put_u16(central, 0);
    put_u16(central, 0);
    put_u16(central, 0);
    put_u16(central, 0);
    put_u32(central, 0100644U << 16);  // a regular file
    put_u32(central, offset);
    central += name;
  }
  // The central directory starts right after the last file's data.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put_u32(out, 0x06054b50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(files.size()));
  put_u16(out, static_cast<std::uint16_t>(files.size()));
  put_u32(out, static_cast<std::uint32_t>(central.size()));
  put_u32(out, central_offset);
  put_u16(out, 0);
  return out;
}

}  // namespace qm::optimizer::testing
