#pragma once
// Hostile and well-formed model downloads built byte by byte: ZIP archives whose every field can be
// made to lie, and GLB containers with chosen chunk headers.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::sketchfab::test_support {

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string raw_deflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct ZipEntry {
  std::string name;  // stored bytes
  std::string data;  // expanded content
  bool deflate = false;
  bool utf8_flag = false;
  bool encrypted = false;
  std::uint8_t host = 3;                             // version made by: Unix
  std::optional<std::uint32_t> external_attributes;  // default: 0100644 or 040755 by the name
  std::optional<std::uint32_t> declared_expanded;    // lies in both headers
  std::optional<std::uint32_t> declared_compressed;
  std::optional<std::uint32_t> crc;
  std::string extra;                    // extra fields, in both headers
  std::optional<std::uint16_t> method;  // with `stored`: the method number and the bytes as stored
  std::optional<std::string> stored;
  std::string comment;  // the central record's
};

// An entry whose data is stored under `method` exactly as given (sizes and CRC from `data`).
inline ZipEntry stored_entry(std::string name, std::uint16_t method, std::string stored, std::string data) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  e.stored = std::move(stored);
  return e;
}

inline ZipEntry file_entry(std::string name, std::string data, bool deflate = false) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.deflate = deflate;
  return e;
}

// The Unicode path field some archivers add: a UTF-8 name for a stored name of another encoding.
inline std::string unicode_path_field(const std::string& stored_name, const std::string& utf8_name) {
  std::string field;
  put16(field, 0x7075);
  put16(field, static_cast<std::uint32_t>(5 + utf8_name.size()));
  field.push_back('\x01');
  put32(field, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(stored_name.data()),
                                                static_cast<uInt>(stored_name.size()))));
  return field + utf8_name;
}

inline ZipEntry folder_entry(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  return e;
}

// Local headers with their data, and the central directory that lists them, kept apart so that a
// test can give one set of entries two directories.
struct ZipParts {
  std::string local;
  std::string central;
  std::size_t count = 0;
};

inline ZipParts build_zip_parts(const std::vector<ZipEntry>& entries) {
  ZipParts parts;
  std::string& out = parts.local;
  std::string& central = parts.central;
  parts.count = entries.size();
  for (const ZipEntry& e : entries) {
    const std::string stored = e.stored ? *e.stored : e.deflate ? raw_deflate(e.data) : e.data;
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint32_t compressed =
        e.declared_compressed.value_or(static_cast<std::uint32_t>(stored.size()));
    const std::uint32_t expanded = e.declared_expanded.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint32_t flags = (e.utf8_flag ? 0x800 : 0) | (e.encrypted ? 1 : 0);
    const std::uint32_t method = e.method.value_or(e.deflate ? 8 : 0);
    const bool folder = !e.name.empty() && e.name.back() == '/';
    const std::uint32_t attributes =
        e.external_attributes.value_or(folder ? (040755u << 16) | 0x10 : 0100644u << 16);
    const auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, compressed);
    put32(out, expanded);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(e.extra.size()));
    out += e.name;
    out += e.extra;
    out += stored;

    put32(central, 0x02014b50);
    put16(central, (static_cast<std::uint32_t>(e.host) << 8) | 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, compressed);
    put32(central, expanded);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(e.extra.size()));
    put16(central, static_cast<std::uint32_t>(e.comment.size()));
    put16(central, 0);
    put16(central, 0);
    put32(central, attributes);
    put32(central, offset);
    central += e.name;
    central += e.extra;
    central += e.comment;
  }
  return parts;
}

inline std::string end_record(std::size_t count, std::size_t central_size, std::size_t central_offset,
                              std::size_t comment_length = 0) {
  std::string out;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(count));
  put16(out, static_cast<std::uint32_t>(count));
  put32(out, static_cast<std::uint32_t>(central_size));
  put32(out, static_cast<std::uint32_t>(central_offset));
  put16(out, static_cast<std::uint32_t>(comment_length));
  return out;
}

inline std::string build_zip(const std::vector<ZipEntry>& entries) {
  const ZipParts parts = build_zip_parts(entries);
  return parts.local + parts.central + end_record(parts.count, parts.central.size(), parts.local.size());
}

struct GlbChunk {
  std::uint32_t type;
  std::string data;
  std::optional<std::uint32_t> declared_length;
};

inline constexpr std::uint32_t kJson = 0x4E4F534A;
inline constexpr std::uint32_t kBin = 0x004E4942;

inline std::string build_glb(const std::vector<GlbChunk>& chunks, std::uint32_t version = 2,
                             std::optional<std::uint32_t> declared_total = std::nullopt) {
  std::string body;
  for (const GlbChunk& c : chunks) {
    put32(body, c.declared_length.value_or(static_cast<std::uint32_t>(c.data.size())));
    put32(body, c.type);
    body += c.data;
  }
  std::string out = "glTF";
  put32(out, version);
  put32(out, declared_total.value_or(static_cast<std::uint32_t>(12 + body.size())));
  return out + body;
}

// JSON padded with spaces to a multiple of four bytes, as a GLB chunk holds it.
inline std::string padded(std::string json) {
  while (json.size() % 4 != 0) json.push_back(' ');
  return json;
}

inline const char* const kMinimalGltf = R"({"asset":{"version":"2.0"}})";

inline std::string minimal_glb() { return build_glb({{kJson, padded(kMinimalGltf), std::nullopt}}); }

}  // namespace qm::sketchfab::test_support
