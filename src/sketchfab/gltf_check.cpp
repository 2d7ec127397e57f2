// The GLB container and the glTF JSON checks of model_check.hpp.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "sketchfab/archive_path.hpp"
#include "sketchfab/model_check.hpp"
#include "sketchfab/token.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

constexpr std::uint32_t kGlbMagic = 0x46546C67;       // "glTF"
constexpr std::uint32_t kJsonChunkType = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunkType = 0x004E4942;   // "BIN\0"

Unexpected<ModelCheckError> refuse(std::string message) {
  return Unexpected(ModelCheckError{std::move(message)});
}

std::uint32_t read_u32_le(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The text before the first ":" when it is a scheme (a drive letter counts as one).
std::optional<std::string_view> scheme_of(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = uri.substr(0, colon);
  for (const char c : scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  return scheme;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What a value found during the pass stands for.
enum class Role { Other, Root, Asset, Buffers, Images, Buffer, Image };

struct Frame {
  bool object = false;
  Role role = Role::Other;
  std::unordered_set<std::string> keys;  // objects only: the member names seen so far
  std::string key;                       // objects only: the member whose value is read next
};

// The role of a value by where it stands.
Role role_of_member(Role parent, std::string_view key) {
  if (parent == Role::Root && key == "asset") return Role::Asset;
  if (parent == Role::Root && key == "buffers") return Role::Buffers;
  if (parent == Role::Root && key == "images") return Role::Images;
  return Role::Other;
}

Role role_of_element(Role parent) {
  if (parent == Role::Buffers) return Role::Buffer;
  if (parent == Role::Images) return Role::Image;
  return Role::Other;
}

// What the pass learns, judged only once the whole text has proved well-formed.
struct Findings {
  bool root_is_object = false;
  bool asset_is_object = false;
  std::optional<std::string> version;  // set only for a string `version`
  std::optional<ModelCheckError> first_buffer_failure;
  std::optional<ModelCheckError> first_image_failure;
};

// Walks the whole text once without building it, iteratively (nesting costs no stack; the reader's
// depth limit applies). A failure of the reader, or a member named twice in one object, ends it.
Expected<Findings, ModelCheckError> scan_gltf(std::string_view text, std::string_view model_path,
                                              const ArchiveFileSet& files) {
  json::TextCursor cursor(text);
  Findings findings;
  std::vector<Frame> stack;
  std::string scratch;
  json::Number number;
  const auto reader_failure = [&] { return refuse(cursor.error().display()); };

  Role role = Role::Root;  // the role of the value about to be read
  for (;;) {
    json::Token token;
    if (!cursor.peek(token)) return reader_failure();
    bool more = false;
    switch (token) {
      case json::Token::Null:
        if (!cursor.read_null()) return reader_failure();
        break;
      case json::Token::Bool: {
        bool ignored = false;
        if (!cursor.read_bool(ignored)) return reader_failure();
        break;
      }
      case json::Token::Number:
        if (!cursor.read_number(number)) return reader_failure();
        break;
      case json::Token::String: {
        if (!cursor.read_string(scratch)) return reader_failure();
        const Role parent = stack.empty() ? Role::Other : stack.back().role;
        const std::string_view key = stack.empty() ? std::string_view() : stack.back().key;
        if (parent == Role::Asset && key == "version") findings.version = scratch;
        if ((parent == Role::Buffer || parent == Role::Image) && key == "uri") {
          auto& first = parent == Role::Buffer ? findings.first_buffer_failure : findings.first_image_failure;
          if (!first) {
            if (auto checked = check_gltf_resource_uri(scratch, model_path, files); !checked) {
              first = checked.error();
            }
          }
        }
        break;
      }
      case json::Token::Array:
        if (!cursor.begin_array()) return reader_failure();
        stack.push_back(Frame{false, role, {}, {}});
        if (!cursor.next_element(more)) return reader_failure();
        if (more) role = role_of_element(stack.back().role);
        break;
      case json::Token::Object:
        if (!cursor.begin_object()) return reader_failure();
        if (role == Role::Root) findings.root_is_object = true;
        if (role == Role::Asset) findings.asset_is_object = true;
        stack.push_back(Frame{true, role, {}, {}});
        if (!cursor.next_key(more, scratch)) return reader_failure();
        if (more) {
          stack.back().keys.insert(scratch);
          stack.back().key = scratch;
          role = role_of_member(stack.back().role, scratch);
        }
        break;
    }
    // A value is complete (or a container was empty): move on in the enclosing containers.
    while (!more) {
      if (stack.empty()) {
        if (!cursor.finish()) return reader_failure();
        return findings;
      }
      if (token == json::Token::Array || token == json::Token::Object) {
        // The container just opened was empty: it is complete, close its frame.
        stack.pop_back();
        token = json::Token::Null;
        continue;
      }
      Frame& frame = stack.back();
      if (frame.object) {
        if (!cursor.next_key(more, scratch)) return reader_failure();
        if (more) {
          if (!frame.keys.insert(scratch).second) {
            cursor.fail("duplicate field `" + scratch + "`");
            return reader_failure();
          }
          frame.key = scratch;
          role = role_of_member(frame.role, scratch);
        }
      } else {
        if (!cursor.next_element(more)) return reader_failure();
        if (more) role = role_of_element(frame.role);
      }
      if (!more) {
        stack.pop_back();
        token = json::Token::Null;
      }
    }
  }
}

ModelCheck judge(const Findings& findings) {
  if (!findings.root_is_object || !findings.asset_is_object || !findings.version) {
    return refuse("glTF JSON lacks asset version");
  }
  if (*findings.version != "2.0") return refuse("glTF asset version must be 2.0");
  if (findings.first_buffer_failure) return Unexpected(*findings.first_buffer_failure);
  if (findings.first_image_failure) return Unexpected(*findings.first_image_failure);
  return {};
}

}  // namespace

ModelCheck check_gltf_data_uri(std::string_view uri) {
  if (uri.size() > kMaxDataUriBytes || uri.find(',') == std::string_view::npos) {
    return refuse("glTF data URI is malformed or too large");
  }
  return {};
}

ModelCheck check_gltf_resource_uri(std::string_view uri, std::string_view model_path,
                                   const ArchiveFileSet& files) {
  if (uri.empty() || text::trim_white_space(uri).size() != uri.size()) {
    return refuse("glTF resource URI is empty or padded");
  }
  if (uri.starts_with("//")) return refuse("glTF external network resource is not allowed");
  if (const auto scheme = scheme_of(uri)) {
    if (is_data_uri(uri)) return check_gltf_data_uri(uri);
    return refuse("glTF external resource scheme is not allowed");
  }
  if (uri.find_first_of("?#") != std::string_view::npos) {
    return refuse("glTF archive resource URI must not contain query or fragment");
  }
  auto resolved = resolve_model_reference(uri, model_path);
  if (!resolved) return Unexpected(std::move(resolved).error());
  if (!files.contains(*resolved)) return refuse("glTF resource is missing or is not a regular archive file");
  return {};
}

ModelCheck validate_gltf_json(std::string_view json, std::string_view model_path,
                              const ArchiveFileSet& files) {
  auto findings = scan_gltf(json, model_path, files);
  if (!findings) return Unexpected(std::move(findings).error());
  return judge(*findings);
}

ModelCheck validate_glb(std::string_view bytes, std::string_view model_path, const ArchiveFileSet& files) {
  if (bytes.size() < 20 || read_u32_le(bytes, 0) != kGlbMagic) return refuse("invalid GLB header");
  // Lengths are compared in 64 bits: a u32 sum never wraps past the end.
  if (read_u32_le(bytes, 4) != 2 || std::uint64_t{read_u32_le(bytes, 8)} != std::uint64_t{bytes.size()}) {
    return refuse("invalid GLB declared length");
  }
  bool seen_json = false;
  bool seen_bin = false;
  std::uint64_t offset = 12;
  const std::uint64_t size = bytes.size();
  while (offset < size) {
    if (size - offset < 8) return refuse("truncated GLB chunk header");
    const std::uint64_t length = read_u32_le(bytes, offset);
    const std::uint32_t type = read_u32_le(bytes, offset + 4);
    if (length % 4 != 0 || length > size - offset - 8) return refuse("invalid GLB chunk body");
    const std::string_view data = bytes.substr(offset + 8, length);
    if (!seen_json && type != kJsonChunkType) return refuse("GLB first chunk must be JSON");
    if (type == kJsonChunkType) {
      if (seen_json) return refuse("GLB JSON chunk must appear exactly once before BIN");
      seen_json = true;
      if (auto fault = utf8_decoding_error(data)) return refuse(std::move(*fault));
      if (auto checked = validate_gltf_json(trim_glb_json(data), model_path, files); !checked) return checked;
    } else if (type == kBinChunkType) {
      if (seen_bin) return refuse("GLB BIN chunk must appear at most once after JSON");
      seen_bin = true;
    } else {
      return refuse("unsupported GLB chunk type");
    }
    offset += 8 + length;
  }
  return {};
}

std::string_view trim_glb_json(std::string_view chunk) {
  while (!chunk.empty() && (chunk.back() == ' ' || chunk.back() == '\0')) chunk.remove_suffix(1);
  return chunk;
}

bool is_data_uri(std::string_view uri) {
  const auto scheme = scheme_of(uri);
  return scheme && iequals_ascii(*scheme, "data");
}

ModelCheck for_each_archive_uri(json::Value& gltf, const std::function<ModelCheck(json::Value& uri)>& visit) {
  if (!gltf.is_object()) return {};
  for (const char* list : {"buffers", "images"}) {
    json::Value* items = gltf.as_object().find(list);
    if (items == nullptr || !items->is_array()) continue;
    for (json::Value& item : items->as_array()) {
      if (!item.is_object()) continue;
      json::Value* uri = item.as_object().find("uri");
      if (uri == nullptr || !uri->is_string()) continue;
      if (is_data_uri(uri->as_string())) continue;
      if (auto visited = visit(*uri); !visited) return visited;
    }
  }
  return {};
}

}  // namespace qm::sketchfab
