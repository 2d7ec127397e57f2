#include "source_unpack.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "sketchfab/model_check.hpp"
#include "text/sha256.hpp"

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

Expected<void, std::string> write_file(const fs::path& path, std::initializer_list<std::string_view> parts) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string_view bytes : parts)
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
      std::string uri =
          std::string(kUnpackFolderName) + "/" + flat_name(names_.size(), archive_.entries()[*index].path);
      const fs::path target = folder_ / uri.substr(uri.rfind('/') + 1);
      auto digest = write(*index, target);
      if (!digest) return Failure(digest.error());
      copies_.emplace(uri, Copy{target, *digest});
      known = names_.emplace(*index, std::move(uri)).first;
    }
    return known->second;
  }

  // An unpacked file and the digest of its bytes, taken as it was written.
  struct Copy {
    fs::path path;
    text::Sha256::Digest digest;
  };
  // The copy a rewritten URI names; none for any other URI.
  const Copy* copy(std::string_view uri) const {
    const auto found = copies_.find(uri);
    return found == copies_.end() ? nullptr : &found->second;
  }

 private:
  Expected<text::Sha256::Digest, std::string> write(std::size_t index, const fs::path& target) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    text::Sha256 digest;
    std::optional<std::string> stopped;
    auto read = archive_.read_entry(index, limits_.entry_bytes, [&](std::string_view chunk) {
      inflated_ += chunk.size();
      if (inflated_ > limits_.total_bytes) {
        stopped = "archive exceeds size limits";
        return false;
      }
      digest.update(chunk);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) stopped = "cannot write " + target.string();
      return !stopped;
    });
    if (stopped) return Failure(*stopped);
    if (!read) return Failure(read.error().message);
    out.close();
    if (!out) return Failure("cannot write " + target.string());
    return digest.finish();
  }

  const sketchfab::CheckedZipArchive& archive_;
  fs::path folder_;
  UnpackLimits limits_;
  std::uint64_t inflated_;                    // the model's bytes and every file's so far
  std::map<std::size_t, std::string> names_;  // entry index to the URI of its copy
  std::map<std::string, Copy, std::less<>> copies_;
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

bool iequals_ascii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::string_view kDataScheme = "data:";
constexpr std::string_view kBase64Marker = ";base64";

// gltfpack reads a data URI only when it begins with "data:" and names its encoding ";base64", in
// those very letters; the import accepts both in any letter case. Answers whether it respelled one.
bool spell_data_uri_as_read(std::string& uri) {
  if (!sketchfab::is_data_uri(uri)) return false;
  bool changed = !uri.starts_with(kDataScheme);
  uri.replace(0, kDataScheme.size(), kDataScheme);
  const std::size_t comma = uri.find(',');
  if (comma != std::string::npos && comma >= kDataScheme.size() + kBase64Marker.size()) {
    const std::size_t at = comma - kBase64Marker.size();
    const std::string_view marker = std::string_view(uri).substr(at, kBase64Marker.size());
    if (marker != kBase64Marker && iequals_ascii(marker, kBase64Marker)) {
      uri.replace(at, kBase64Marker.size(), kBase64Marker);
      changed = true;
    }
  }
  return changed;
}

json::Value* member(json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}
const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

std::optional<std::uint64_t> index_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || value->kind() != json::Value::Kind::Uint) return std::nullopt;
  return value->as_uint();
}

// Answers whether any data URI of the model's buffers and images was respelled.
bool spell_data_uris(json::Value& gltf) {
  bool changed = false;
  for (const char* list : {"buffers", "images"}) {
    json::Value* items = member(gltf, list);
    if (items == nullptr || !items->is_array()) continue;
    for (json::Value& item : items->as_array()) {
      json::Value* uri = member(item, "uri");
      if (uri != nullptr && uri->is_string() && spell_data_uri_as_read(uri->as_string())) changed = true;
    }
  }
  return changed;
}

std::string digest_text(const text::Sha256::Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Tells images with the same bytes apart from the rest without reading any bytes twice: an image is
// known first by where its bytes lie (the unpacked copy its URI names, already digested as it was
// written; its data URI's text; its bufferView's byte range), and each byte range is digested once.
class ImageIdentity {
 public:
  ImageIdentity(const json::Value& gltf, std::optional<std::string_view> bin_chunk, const UsedFiles* files)
      : gltf_(gltf), bin_(bin_chunk), files_(files) {}

  // The same for two images only when their bytes and their declared types are; an image whose
  // bytes cannot be found is only ever the same as itself.
  std::string of(const json::Value& image, std::size_t index) {
    std::string where = "i" + std::to_string(index);
    const json::Value* uri = member(image, "uri");
    const auto view = index_member(image, "bufferView");
    if (uri != nullptr && uri->is_string()) {
      const std::string_view text = uri->as_string();
      const UsedFiles::Copy* copy = files_ != nullptr ? files_->copy(text) : nullptr;
      const std::size_t comma = text.find(',');
      if (copy != nullptr) {
        where = "s" + digest_text(copy->digest);
      } else if (text.starts_with(kDataScheme) && comma != std::string_view::npos) {
        // The same payload in the same encoding is the same bytes, whatever media type it names.
        const bool base64 = comma >= kDataScheme.size() + kBase64Marker.size() &&
                            text.substr(comma - kBase64Marker.size(), kBase64Marker.size()) == kBase64Marker;
        text::Sha256 digest;
        digest.update(text.substr(comma + 1));
        where = (base64 ? "b" : "t") + digest_text(digest.finish());
      }
    } else if (view) {
      where = of_view(*view, where);
    }
    const json::Value* type = member(image, "mimeType");
    return where + '\0' + (type != nullptr && type->is_string() ? type->as_string() : std::string());
  }

 private:
  std::string of_view(std::uint64_t index, std::string unknown) {
    const json::Value* views = member(gltf_, "bufferViews");
    if (views == nullptr || !views->is_array() || index >= views->as_array().size()) return unknown;
    const json::Value& view = views->as_array()[index];
    const auto buffer = index_member(view, "buffer");
    const auto length = index_member(view, "byteLength");
    const auto offset = member(view, "byteOffset") == nullptr ? std::optional<std::uint64_t>(0)
                                                              : index_member(view, "byteOffset");
    if (!buffer || !length || !offset) return unknown;
    auto [known, fresh] = ranges_.try_emplace(std::tuple(*buffer, *offset, *length));
    if (fresh) {
      const auto digest = digest_range(*buffer, *offset, *length);
      known->second = digest ? "s" + digest_text(*digest)
                             : "r" + std::to_string(*buffer) + ":" + std::to_string(*offset) + ":" +
                                   std::to_string(*length);
    }
    return known->second;
  }

  std::optional<text::Sha256::Digest> digest_range(std::uint64_t buffer, std::uint64_t offset,
                                                   std::uint64_t length) const {
    const json::Value* buffers = member(gltf_, "buffers");
    if (buffers == nullptr || !buffers->is_array() || buffer >= buffers->as_array().size())
      return std::nullopt;
    const json::Value* uri = member(buffers->as_array()[buffer], "uri");
    text::Sha256 digest;
    if (uri == nullptr) {
      // The GLB's own buffer: its BIN chunk.
      if (buffer != 0 || !bin_ || offset > bin_->size() || length > bin_->size() - offset)
        return std::nullopt;
      digest.update(bin_->substr(offset, length));
      return digest.finish();
    }
    // A buffer in a data URI is known by its range alone.
    const UsedFiles::Copy* copy =
        uri->is_string() && files_ != nullptr ? files_->copy(uri->as_string()) : nullptr;
    if (copy == nullptr) return std::nullopt;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(copy->path, ec);
    if (ec || offset > size || length > size - offset) return std::nullopt;
    std::ifstream in(copy->path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> chunk(64 * 1024);
    for (std::uint64_t left = length; left > 0;) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      if (!in.read(chunk.data(), static_cast<std::streamsize>(part))) return std::nullopt;
      digest.update(std::string_view(chunk.data(), part));
      left -= part;
    }
    return digest.finish();
  }

  const json::Value& gltf_;
  std::optional<std::string_view> bin_;
  const UsedFiles* files_;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::string> ranges_;
};

// Images with the same bytes become one, the first of them: gltfpack embeds a copy of the bytes for
// every image, so one file named by thousands of images would cost thousands of copies. Textures
// and the sources of texture extensions follow the renumbering; a model that names an image which
// is not there is left as it is, for gltfpack to judge. Answers whether any image was dropped.
bool merge_identical_images(json::Value& gltf, ImageIdentity& identity) {
  json::Value* images = member(gltf, "images");
  if (images == nullptr || !images->is_array() || images->as_array().size() < 2) return false;
  json::Array& list = images->as_array();
  std::map<std::string, std::size_t> first_with;
  std::vector<std::uint64_t> renumbered(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    renumbered[i] = first_with.try_emplace(identity.of(list[i], i), first_with.size()).first->second;
  }
  if (first_with.size() == list.size()) return false;

  std::vector<json::Value*> references;
  if (json::Value* textures = member(gltf, "textures"); textures != nullptr && textures->is_array()) {
    for (json::Value& texture : textures->as_array()) {
      if (json::Value* source = member(texture, "source")) references.push_back(source);
      json::Value* extensions = member(texture, "extensions");
      if (extensions == nullptr || !extensions->is_object()) continue;
      for (auto& [name, extension] : extensions->as_object()) {
        if (json::Value* source = member(extension, "source")) references.push_back(source);
      }
    }
  }
  for (const json::Value* reference : references) {
    if (reference->kind() != json::Value::Kind::Uint || reference->as_uint() >= list.size()) return false;
  }
  for (json::Value* reference : references) *reference = json::Value(renumbered[reference->as_uint()]);
  json::Array kept;
  kept.reserve(first_with.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (renumbered[i] == kept.size()) kept.push_back(std::move(list[i]));
  }
  list = std::move(kept);
  return true;
}

// The model's JSON as gltfpack is to read it: archive URIs on the unpacked copies, data URIs
// spelled as it reads them, images with the same bytes as one. Answers whether anything changed.
Expected<bool, std::string> rewrite_model(json::Value& gltf, UsedFiles* files,
                                          std::optional<std::string_view> bin_chunk) {
  bool changed = false;
  if (files != nullptr) {
    if (auto rewritten = rewrite_uris(gltf, *files); !rewritten) return Failure(rewritten.error());
    changed = true;
  }
  if (spell_data_uris(gltf)) changed = true;
  ImageIdentity identity(gltf, bin_chunk, files);
  if (merge_identical_images(gltf, identity)) changed = true;
  return changed;
}

// A GLB as the import check judged it: its JSON without the padding, and what follows the JSON
// chunk, whose BIN chunk (when there is one) holds the model's own buffer.
struct GlbParts {
  std::string_view json;
  std::string_view rest;
  std::optional<std::string_view> bin;
};

Expected<GlbParts, std::string> split_glb(std::string_view glb) {
  if (glb.size() < 20) return Failure("GLB is truncated");
  const std::uint32_t json_length = read_u32(glb, 12);
  if (20 + static_cast<std::uint64_t>(json_length) > glb.size()) return Failure("GLB is truncated");
  GlbParts parts{sketchfab::trim_glb_json(glb.substr(20, json_length)), glb.substr(20 + json_length),
                 std::nullopt};
  if (parts.rest.size() >= 8 && read_u32(parts.rest, 4) == 0x004E4942 &&  // "BIN\0"
      read_u32(parts.rest, 0) <= parts.rest.size() - 8) {
    parts.bin = parts.rest.substr(8, read_u32(parts.rest, 0));
  }
  return parts;
}

// The GLB header and a JSON chunk holding `text`; `rest_size` bytes of the source's chunks follow.
Expected<std::string, std::string> glb_head(std::string_view glb, std::string text, std::size_t rest_size) {
  while (text.size() % 4 != 0) text.push_back(' ');
  const std::uint64_t total = 12 + 8 + static_cast<std::uint64_t>(text.size()) + rest_size;
  if (total > UINT32_MAX) return Failure("GLB is too large");
  std::string out;
  out.append(glb.substr(0, 8));
  append_u32(out, static_cast<std::uint32_t>(total));
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  append_u32(out, 0x4E4F534A);  // "JSON"
  out.append(text);
  return out;
}

// Writes the GLB with its JSON chunk replaced by `gltf` and its other chunks as they are.
Expected<void, std::string> write_glb(const fs::path& path, std::string_view glb, const GlbParts& parts,
                                      const json::Value& gltf) {
  auto head = glb_head(glb, json::write_compact(gltf), parts.rest.size());
  if (!head) return Failure(head.error());
  return write_file(path, {*head, parts.rest});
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
    auto parts = split_glb(*bytes);
    if (!parts) return Failure(parts.error());
    auto parsed = json::parse(parts->json);
    if (!parsed) return Failure(parsed.error().display());
    auto changed = rewrite_model(*parsed, nullptr, parts->bin);
    if (!changed) return Failure(changed.error());
    if (!*changed) return UnpackedSource{source, {}};
    remove_unpacked_source(work_folder);
    const fs::path model = work_folder / kRewrittenGlbName;
    if (auto written = write_glb(model, *bytes, *parts, *parsed); !written) return Failure(written.error());
    return UnpackedSource{model, {}};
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
  // Beside the private folder, not in it, so that no file's name can be taken.
  const fs::path model = work_folder / (binary ? kRewrittenGlbName : kRewrittenGltfName);
  if (binary) {
    auto parts = split_glb(model_bytes);
    if (!parts) return Failure(parts.error());
    auto parsed = json::parse(parts->json);
    if (!parsed) return Failure(parsed.error().display());
    if (auto done = rewrite_model(*parsed, &files, parts->bin); !done) return Failure(done.error());
    if (auto written = write_glb(model, model_bytes, *parts, *parsed); !written)
      return Failure(written.error());
  } else {
    auto parsed = json::parse(model_bytes);
    if (!parsed) return Failure(parsed.error().display());
    if (auto done = rewrite_model(*parsed, &files, std::nullopt); !done) return Failure(done.error());
    if (auto written = write_file(model, {json::write_compact(*parsed)}); !written) {
      return Failure(written.error());
    }
  }
  return UnpackedSource{model, root};
}

void remove_unpacked_source(const fs::path& work_folder) {
  std::error_code ignored;
  fs::remove_all(work_folder / kUnpackFolderName, ignored);
  fs::remove(work_folder / kRewrittenGlbName, ignored);
  fs::remove(work_folder / kRewrittenGltfName, ignored);
}

}  // namespace qm::optimizer
