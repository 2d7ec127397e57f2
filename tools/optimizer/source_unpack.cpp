#include "source_unpack.hpp"

#include <zip.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sketchfab/model_check.hpp"

namespace qm::optimizer {

namespace fs = std::filesystem;

namespace {

using Failure = Unexpected<std::string>;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failure("cannot read " + path.string());
  return bytes;
}

Expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Failure("cannot write " + path.string());
  return {};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The URI of an extracted entry, relative to the private folder's root where the model is written.
std::string uri_of_entry(std::string_view normalized) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : normalized) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_data_uri(std::string_view uri) {
  return uri.size() >= 5 && (uri[0] | 0x20) == 'd' && (uri[1] | 0x20) == 'a' && (uri[2] | 0x20) == 't' &&
         (uri[3] | 0x20) == 'a' && uri[4] == ':';
}

// Same resolution as the import check: relative to the model's folder, then normalised.
Expected<void, std::string> rewrite_uris(json::Value& gltf, std::string_view model_path) {
  const std::size_t slash = model_path.rfind('/');
  const std::string base =
      slash == std::string_view::npos ? std::string() : std::string(model_path.substr(0, slash + 1));
  if (!gltf.is_object()) return Failure("glTF JSON is not an object");
  for (const char* list : {"buffers", "images"}) {
    json::Value* items = gltf.as_object().find(list);
    if (items == nullptr || !items->is_array()) continue;
    for (json::Value& item : items->as_array()) {
      if (!item.is_object()) continue;
      json::Value* uri = item.as_object().find("uri");
      if (uri == nullptr || !uri->is_string() || is_data_uri(uri->as_string())) continue;
      auto resolved = sketchfab::normalize_archive_path(base + uri->as_string());
      if (!resolved) return Failure(resolved.error().message);
      *uri = json::Value(uri_of_entry(*resolved));
    }
  }
  return {};
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
void append_u32(std::string& out, std::uint32_t v) {
  char raw[4];
  std::memcpy(raw, &v, 4);
  out.append(raw, 4);
}

// A GLB whose JSON chunk is replaced; the import check has already judged the container.
Expected<std::string, std::string> rewrite_glb(std::string_view glb, std::string_view model_path) {
  if (glb.size() < 20) return Failure("GLB is truncated");
  const std::uint32_t json_length = read_u32(glb, 12);
  if (20 + static_cast<std::uint64_t>(json_length) > glb.size()) return Failure("GLB is truncated");
  auto parsed = json::parse(glb.substr(20, json_length));
  if (!parsed) return Failure(parsed.error().display());
  if (auto rewritten = rewrite_uris(*parsed, model_path); !rewritten) return Failure(rewritten.error());
  std::string text = json::write_compact(*parsed);
  while (text.size() % 4 != 0) text.push_back(' ');
  const std::string_view rest = glb.substr(20 + json_length);
  std::string out;
  out.append(glb.substr(0, 8));
  append_u32(out, static_cast<std::uint32_t>(12 + 8 + text.size() + rest.size()));
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  append_u32(out, 0x4E4F534A);  // "JSON"
  out.append(text);
  out.append(rest);
  return out;
}

}  // namespace

Expected<UnpackedSource, std::string> unpack_source(const fs::path& source, const fs::path& work_folder,
                                                    UnpackLimits limits) {
  auto bytes = read_file(source);
  if (!bytes) return Failure(bytes.error());
  if (!bytes->starts_with(std::string_view("PK\x03\x04", 4))) return UnpackedSource{source, {}};

  if (auto checked = sketchfab::extract_model_from_zip(*bytes); !checked) {
    return Failure("source archive refused: " + checked.error().message);
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zip_source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (zip_source == nullptr) return Failure("source archive cannot be opened");
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(zip_source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(zip_source);
    return Failure("source archive cannot be opened");
  }

  const fs::path root = work_folder / kUnpackFolderName;
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!fs::create_directories(root, ec) || ec) return Failure("cannot create " + root.string());

  std::string model_path;
  std::uint64_t total = 0;
  std::vector<char> chunk(64 * 1024);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return Failure("invalid zip entry");
    const std::string_view name(raw_name);
    if (name.ends_with('/')) continue;
    auto normalized = sketchfab::normalize_archive_path(name);
    if (!normalized) return Failure(normalized.error().message);

    const fs::path target = root / fs::path(*normalized);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Failure("cannot create " + target.parent_path().string());
    std::unique_ptr<zip_file_t, FileCloser> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) return Failure("invalid zip entry");
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::uint64_t entry_bytes = 0;
    for (;;) {
      // Reading to the end makes libzip compare the CRC.
      const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
      if (got < 0) return Failure(std::string("archive entry unreadable: ") + zip_file_strerror(file.get()));
      if (got == 0) break;
      entry_bytes += static_cast<std::uint64_t>(got);
      total += static_cast<std::uint64_t>(got);
      if (entry_bytes > limits.entry_bytes) return Failure("archive entry exceeds expanded size limit");
      if (total > limits.total_bytes) return Failure("archive exceeds size limits");
      out.write(chunk.data(), got);
    }
    out.close();
    if (!out) return Failure("cannot write " + target.string());
    if (normalized->ends_with(".glb") || normalized->ends_with(".gltf")) model_path = *normalized;
  }
  if (model_path.empty()) return Failure("archive must contain exactly one model candidate");

  auto model_bytes = read_file(root / fs::path(model_path));
  if (!model_bytes) return Failure(model_bytes.error());
  const bool binary = model_path.ends_with(".glb");
  std::string rewritten;
  if (binary) {
    auto glb = rewrite_glb(*model_bytes, model_path);
    if (!glb) return Failure(glb.error());
    rewritten = std::move(glb).value();
  } else {
    auto parsed = json::parse(*model_bytes);
    if (!parsed) return Failure(parsed.error().display());
    if (auto done = rewrite_uris(*parsed, model_path); !done) return Failure(done.error());
    rewritten = json::write_compact(*parsed);
  }
  // Beside the entries' root, under a name no normalised entry path can take at that level.
  const fs::path model = root / (binary ? "..model.glb" : "..model.gltf");
  if (fs::exists(model, ec)) return Failure("archive entry name is reserved: " + model.filename().string());
  if (auto written = write_file(model, rewritten); !written) return Failure(written.error());
  return UnpackedSource{model, root};
}

}  // namespace qm::optimizer
