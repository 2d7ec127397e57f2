#include "tools/optimizer/model_builder.hpp"

#include <stb_image_write.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace qm::optimizer::testing {

namespace {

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
void pad4(std::string& out, char with) {
  while (out.size() % 4 != 0) out.push_back(with);
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string make_texture(const ModelShape& shape) {
  if (shape.garbage_texture) return std::string(64, '\x5a');
  const int side = shape.texture_side;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / side);
      p[1] = static_cast<unsigned char>(y * 255 / side);
      p[2] = 128;
    }
  }
  std::string out;
  if (shape.jpeg) {
    stbi_write_jpg_to_func(&append_bytes, &out, side, side, 3, pixels.data(), 80);
  } else {
    stbi_write_png_to_func(&append_bytes, &out, side, side, 3, pixels.data(), side * 3);
  }
  return out;
}

struct Parts {
  std::string json;  // without the buffer's uri and the image's source
  std::string bin;
  std::string image;
};

// Layout of the buffer: grid positions, grid uvs, grid indices, quad positions, quad uvs, quad
// indices, then the image when it is embedded.
Parts make_parts(const ModelShape& shape, bool embed_image, const std::string& bin_uri,
                 const std::string& image_uri) {
  const int n = shape.grid_cells;
  const int side = n + 1;
  std::string bin;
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
      const auto a = static_cast<std::uint32_t>(y * side + x);
      const std::uint32_t b = a + 1, c = a + static_cast<std::uint32_t>(side), d = c + 1;
      for (std::uint32_t i : {a, b, d, a, d, c}) put_u32(bin, i);
    }
  }
  const std::size_t grid_index_bytes = bin.size() - grid_indices;
  const std::size_t quad_positions = bin.size();
  for (float v : {2.F, 0.F, 0.F, 3.F, 0.F, 0.F, 3.F, 1.F, 0.F, 2.F, 1.F, 0.F}) put_float(bin, v);
  const std::size_t quad_uvs = bin.size();
  for (float v : {0.F, 0.F, 1.F, 0.F, 1.F, 1.F, 0.F, 1.F}) put_float(bin, v);
  const std::size_t quad_indices = bin.size();
  for (std::uint16_t i : {0, 1, 2, 0, 2, 3}) put_u16(bin, i);
  pad4(bin, '\0');

  const bool textured = shape.texture_side > 0 || shape.garbage_texture;
  std::string image = textured ? make_texture(shape) : std::string();
  std::size_t image_offset = 0;
  if (textured && embed_image) {
    image_offset = bin.size();
    bin += image;
    pad4(bin, '\0');
  }
  const std::size_t vertices = static_cast<std::size_t>(side) * side;
  const auto num = [](std::size_t v) { return std::to_string(v); };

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
      j += R"("bufferView":6,"mimeType":")" + std::string(shape.jpeg ? "image/jpeg" : "image/png") + "\"";
    } else {
      j += R"("uri":")" + image_uri + "\"";
    }
    j += "}],";
  }
  j += R"("accessors":[)";
  j += R"({"bufferView":0,"componentType":5126,"count":)" + num(vertices) +
       R"(,"type":"VEC3","min":[0,0,0],"max":[1,1,0.05]},)";
  j += R"({"bufferView":1,"componentType":5126,"count":)" + num(vertices) + R"(,"type":"VEC2"},)";
  j += R"({"bufferView":2,"componentType":5125,"count":)" + num(grid_index_bytes / 4) +
       R"(,"type":"SCALAR"},)";
  j += R"({"bufferView":3,"componentType":5126,"count":4,"type":"VEC3","min":[2,0,0],"max":[3,1,0]},)";
  j += R"({"bufferView":4,"componentType":5126,"count":4,"type":"VEC2"},)";
  j += R"({"bufferView":5,"componentType":5123,"count":6,"type":"SCALAR"}],)";
  j += R"("bufferViews":[)";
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
  j += R"("buffers":[{"byteLength":)" + num(bin.size());
  if (!bin_uri.empty()) j += R"(,"uri":")" + bin_uri + "\"";
  j += "}]}";
  return Parts{std::move(j), std::move(bin), std::move(image)};
}

}  // namespace

std::string make_glb(const ModelShape& shape) {
  Parts parts = make_parts(shape, true, "", "");
  pad4(parts.json, ' ');
  std::string out = "glTF";
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(12 + 8 + parts.json.size() + 8 + parts.bin.size()));
  put_u32(out, static_cast<std::uint32_t>(parts.json.size()));
  put_u32(out, 0x4E4F534A);
  out += parts.json;
  put_u32(out, static_cast<std::uint32_t>(parts.bin.size()));
  put_u32(out, 0x004E4942);
  out += parts.bin;
  return out;
}

SplitModel make_split_gltf(const ModelShape& shape, const std::string& bin_uri,
                           const std::string& image_uri) {
  Parts parts = make_parts(shape, false, bin_uri, image_uri);
  return SplitModel{std::move(parts.json), std::move(parts.bin), std::move(parts.image)};
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  std::string central;
  for (const auto& [name, data] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    put_u32(out, 0x04034b50);
    put_u16(out, 20);
    put_u16(out, 0);
    put_u16(out, 0);  // stored
    put_u16(out, 0);
    put_u16(out, 0x21);
    put_u32(out, crc);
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
