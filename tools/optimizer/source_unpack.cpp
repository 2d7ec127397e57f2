#include "source_unpack.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sketchfab/model_check.hpp"

namespace qm::optimizer {

namespace fs = std::filesystem;

namespace {

using Failure = Unexpected<std::string>;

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

// The URI of an extracted entry, relative to the work folder where the model is written beside
// the entries' folder.
std::string uri_of_entry(std::string_view normalized) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(kUnpackFolderName) + "/";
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
  // Not a ZIP: the GLB must stand alone, as the import requires, or gltfpack would read whatever
  // files its URIs name on this machine.
  if (!bytes->starts_with(std::string_view("PK\x03\x04", 4)) &&
      !bytes->starts_with(std::string_view("PK\x05\x06", 4))) {
    if (auto checked = sketchfab::validate_glb(*bytes, "model.glb", {}); !checked) {
      return Failure("source model refused: " + checked.error().message);
    }
    return UnpackedSource{source, {}};
  }

  // The import check's own reading decides which entries there are and where each one goes.
  auto archive = sketchfab::check_zip_archive(*bytes);
  if (!archive) return Failure("source archive refused: " + archive.error().message);

  const fs::path root = work_folder / kUnpackFolderName;
  remove_unpacked_source(work_folder);
  std::error_code ec;
  if (!fs::create_directories(root, ec) || ec) return Failure("cannot create " + root.string());

  std::string model_path;
  std::uint64_t total = 0;
  const auto& entries = archive->entries();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const sketchfab::ArchiveEntry& entry = entries[index];
    if (entry.directory) continue;
    const fs::path target = root / fs::path(entry.path);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Failure("cannot create " + target.parent_path().string());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::optional<std::string> stopped;
    auto read = archive->read_entry(index, limits.entry_bytes, [&](std::string_view chunk) {
      total += chunk.size();
      if (total > limits.total_bytes) {
        stopped = "archive exceeds size limits";
        return false;
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) stopped = "cannot write " + target.string();
      return !stopped;
    });
    if (stopped) return Failure(*stopped);
    if (!read) return Failure(read.error().message);
    out.close();
    if (!out) return Failure("cannot write " + target.string());
    if (entry.model) model_path = entry.path;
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
  // Beside the entries' folder, not in it, so that no entry's name can be taken.
  const fs::path model = work_folder / (binary ? kRewrittenGlbName : kRewrittenGltfName);
  if (auto written = write_file(model, rewritten); !written) return Failure(written.error());
  return UnpackedSource{model, root};
}

void remove_unpacked_source(const fs::path& work_folder) {
  std::error_code ignored;
  fs::remove_all(work_folder / kUnpackFolderName, ignored);
  fs::remove(work_folder / kRewrittenGlbName, ignored);
  fs::remove(work_folder / kRewrittenGltfName, ignored);
}

}  // namespace qm::optimizer
