#include "source_unpack.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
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

// A flat name for the `number`th file the model uses, with the entry's extension, from which
// gltfpack takes an image's type; an extension that is not plain letters and digits is left off.
std::string flat_name(std::size_t number, std::string_view entry_path) {
  std::string name = std::to_string(number);
  const std::string_view file = entry_path.substr(entry_path.rfind('/') + 1);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  const std::string_view extension = file.substr(dot + 1);
  const bool plain = !extension.empty() && extension.size() <= 16 &&
                     std::all_of(extension.begin(), extension.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  return plain ? name + "." + std::string(extension) : name;
}

// The files a checked model uses, inflated one by one as its URIs name them, each once, under a
// flat name in the private folder: no entry's path makes a folder, and no entry the model does not
// use is read.
class UsedFiles {
 public:
  UsedFiles(const sketchfab::CheckedZipArchive& archive, fs::path folder, UnpackLimits limits,
            std::uint64_t inflated)
      : archive_(archive), folder_(std::move(folder)), limits_(limits), inflated_(inflated) {}

  // The URI, relative to the rewritten model beside the private folder, of the file `uri` names.
  Expected<std::string, std::string> unpack(std::string_view uri) {
    const auto index = archive_.resource_entry(uri);
    if (!index) return Failure("glTF resource is missing or is not a regular archive file");
    auto known = names_.find(*index);
    if (known == names_.end()) {
      std::string name = flat_name(names_.size(), archive_.entries()[*index].path);
      if (auto written = write(*index, folder_ / name); !written) return Failure(written.error());
      known = names_.emplace(*index, std::move(name)).first;
    }
    return std::string(kUnpackFolderName) + "/" + known->second;
  }

 private:
  Expected<void, std::string> write(std::size_t index, const fs::path& target) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::optional<std::string> stopped;
    auto read = archive_.read_entry(index, limits_.entry_bytes, [&](std::string_view chunk) {
      inflated_ += chunk.size();
      if (inflated_ > limits_.total_bytes) {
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
    return {};
  }

  const sketchfab::CheckedZipArchive& archive_;
  fs::path folder_;
  UnpackLimits limits_;
  std::uint64_t inflated_;  // the model's bytes and every file's so far
  std::map<std::size_t, std::string> names_;
};

// Every buffer and image URI that names an archive file, rewritten to its unpacked copy.
Expected<void, std::string> rewrite_uris(json::Value& gltf, UsedFiles& files) {
  auto walked = sketchfab::for_each_archive_uri(gltf, [&](json::Value& uri) -> sketchfab::ModelCheck {
    auto unpacked = files.unpack(uri.as_string());
    if (!unpacked) return Unexpected(sketchfab::ModelCheckError{unpacked.error()});
    uri = json::Value(std::move(unpacked).value());
    return {};
  });
  if (!walked) return Failure(walked.error().message);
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

// A GLB whose JSON chunk is replaced; the import check has already judged the container, and its
// JSON is read as the check read it, without the padding.
Expected<std::string, std::string> rewrite_glb(std::string_view glb, UsedFiles& files) {
  if (glb.size() < 20) return Failure("GLB is truncated");
  const std::uint32_t json_length = read_u32(glb, 12);
  if (20 + static_cast<std::uint64_t>(json_length) > glb.size()) return Failure("GLB is truncated");
  auto parsed = json::parse(sketchfab::trim_glb_json(glb.substr(20, json_length)));
  if (!parsed) return Failure(parsed.error().display());
  if (auto rewritten = rewrite_uris(*parsed, files); !rewritten) return Failure(rewritten.error());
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

  // The import check's own reading decides which entries there are and where each one lies; the
  // model it inflated is the one rewritten here.
  auto archive = sketchfab::check_zip_archive(*bytes, limits.entry_bytes);
  if (!archive) return Failure("source archive refused: " + archive.error().message);
  const std::string_view model_bytes = archive->model();
  if (model_bytes.size() > limits.total_bytes) return Failure("archive exceeds size limits");

  const fs::path root = work_folder / kUnpackFolderName;
  remove_unpacked_source(work_folder);
  std::error_code ec;
  if (!fs::create_directories(root, ec) || ec) return Failure("cannot create " + root.string());

  UsedFiles files(*archive, root, limits, model_bytes.size());
  const bool binary = archive->entries()[archive->model_index()].path.ends_with(".glb");
  std::string rewritten;
  if (binary) {
    auto glb = rewrite_glb(model_bytes, files);
    if (!glb) return Failure(glb.error());
    rewritten = std::move(glb).value();
  } else {
    auto parsed = json::parse(model_bytes);
    if (!parsed) return Failure(parsed.error().display());
    if (auto done = rewrite_uris(*parsed, files); !done) return Failure(done.error());
    rewritten = json::write_compact(*parsed);
  }
  // Beside the private folder, not in it, so that no file's name can be taken.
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
