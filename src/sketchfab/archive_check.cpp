// The download check and the archive walk of model_check.hpp.

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sketchfab/model_check.hpp"
#include "sketchfab/token.hpp"
#include "text/percent_decoding.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

constexpr int kMaxPercentPasses = 4;

constexpr zip_uint8_t kHostMsDos = 0;
constexpr zip_uint8_t kHostUnix = 3;
constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDirectory = 0x4000;
constexpr std::uint32_t kTypeRegular = 0x8000;
constexpr std::uint32_t kSymbolicLinkBits = 0xA000;

Unexpected<ModelCheckError> refuse(std::string message) {
  return Unexpected(ModelCheckError{std::move(message)});
}

// Code page 437 above ASCII, the encoding of an entry name without the UTF-8 flag.
constexpr std::array<char16_t, 128> kCp437High = {
    u'\u00C7', u'\u00FC', u'\u00E9', u'\u00E2', u'\u00E4', u'\u00E0', u'\u00E5', u'\u00E7', u'\u00EA',
    u'\u00EB', u'\u00E8', u'\u00EF', u'\u00EE', u'\u00EC', u'\u00C4', u'\u00C5', u'\u00C9', u'\u00E6',
    u'\u00C6', u'\u00F4', u'\u00F6', u'\u00F2', u'\u00FB', u'\u00F9', u'\u00FF', u'\u00D6', u'\u00DC',
    u'\u00A2', u'\u00A3', u'\u00A5', u'\u20A7', u'\u0192', u'\u00E1', u'\u00ED', u'\u00F3', u'\u00FA',
    u'\u00F1', u'\u00D1', u'\u00AA', u'\u00BA', u'\u00BF', u'\u2310', u'\u00AC', u'\u00BD', u'\u00BC',
    u'\u00A1', u'\u00AB', u'\u00BB', u'\u2591', u'\u2592', u'\u2593', u'\u2502', u'\u2524', u'\u2561',
    u'\u2562', u'\u2556', u'\u2555', u'\u2563', u'\u2551', u'\u2557', u'\u255D', u'\u255C', u'\u255B',
    u'\u2510', u'\u2514', u'\u2534', u'\u252C', u'\u251C', u'\u2500', u'\u253C', u'\u255E', u'\u255F',
    u'\u255A', u'\u2554', u'\u2569', u'\u2566', u'\u2560', u'\u2550', u'\u256C', u'\u2567', u'\u2568',
    u'\u2564', u'\u2565', u'\u2559', u'\u2558', u'\u2552', u'\u2553', u'\u256B', u'\u256A', u'\u2518',
    u'\u250C', u'\u2588', u'\u2584', u'\u258C', u'\u2590', u'\u2580', u'\u03B1', u'\u00DF', u'\u0393',
    u'\u03C0', u'\u03A3', u'\u03C3', u'\u00B5', u'\u03C4', u'\u03A6', u'\u0398', u'\u03A9', u'\u03B4',
    u'\u221E', u'\u03C6', u'\u03B5', u'\u2229', u'\u2261', u'\u00B1', u'\u2265', u'\u2264', u'\u2320',
    u'\u2321', u'\u00F7', u'\u2248', u'\u00B0', u'\u2219', u'\u00B7', u'\u221A', u'\u207F', u'\u00B2',
    u'\u25A0', u'\u00A0'};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string decode_cp437(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{kCp437High[byte - 0x80]});
  }
  return out;
}

bool is_ascii(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The entry's name as the archive means it: UTF-8 only when the entry says so, else code page 437
// (never guessed from the bytes). The reader converts a name without the flag to UTF-8 and leaves
// a flagged one as stored, so comparing the two forms tells which one the entry carries.
std::optional<std::string> entry_name(zip_t* archive, zip_uint64_t index) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return std::nullopt;
  std::string stored(raw);
  if (is_ascii(stored)) return stored;
  const char* strict = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
  if (strict == nullptr) return std::nullopt;
  if (stored == strict) return stored;
  return decode_cp437(stored);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto first = static_cast<unsigned char>(text[i]);
    std::size_t width = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    char32_t c = width == 1   ? first
                 : width == 2 ? (first & 0x1F)
                 : width == 3 ? (first & 0x0F)
                              : (first & 0x07);
    for (std::size_t k = 1; k < width && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += width;
  }
  return out;
}

bool is_unsafe_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return true;
  if (component.back() == ' ' || component.back() == '.') return true;
  if (component.find(':') != std::string_view::npos) return true;
  for (const char32_t c : code_points(component)) {
    if (is_control(c)) return true;
  }
  return is_windows_device_name(component);
}

// One percent-decoding pass; every "%" must start an escape.
Expected<std::string, ModelCheckError> decode_percent_pass(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || text::hex_digit_value(text[i + 1]) < 0 ||
        text::hex_digit_value(text[i + 2]) < 0) {
      return refuse("archive path has malformed percent encoding");
    }
    i += 2;
  }
  return text::percent_decode(text);
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

enum class EntryType { None, Directory, Regular, Other, SymbolicLink };

EntryType entry_type(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0 || attributes == 0) {
    return EntryType::None;
  }
  std::uint32_t type = 0;
  if (host == kHostUnix) {
    const std::uint32_t mode = attributes >> 16;
    if ((mode & kSymbolicLinkBits) == kSymbolicLinkBits) return EntryType::SymbolicLink;
    type = mode & kTypeMask;
  } else if (host == kHostMsDos) {
    type = (attributes & 0x10) != 0 ? kTypeDirectory : kTypeRegular;
  } else {
    return EntryType::None;
  }
  if (type == 0) return EntryType::None;
  if (type == kTypeDirectory) return EntryType::Directory;
  if (type == kTypeRegular) return EntryType::Regular;
  return EntryType::Other;
}

// An entry name as stored in its central-directory record.
struct StoredName {
  std::string raw;
  bool utf8_flag;
  friend bool operator==(const StoredName&, const StoredName&) = default;
};

std::uint32_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

// The reader does not always show an entry by its stored name: it shows a NUL byte as something
// else, and takes a Unicode path field (0x7075) in place of the stored name. Either would let a
// name such as "../model.glb" pass as "model.glb". So the central-directory records are read in
// their stored bytes, and each name the reader could show in place of a stored one is mapped to it.
std::unordered_map<std::string, std::vector<StoredName>> substituted_names(std::string_view body) {
  constexpr std::string_view kRecord("PK\x01\x02", 4);
  constexpr std::size_t kFixedPart = 46;
  constexpr std::uint32_t kUnicodePathField = 0x7075;
  std::unordered_map<std::string, std::vector<StoredName>> substitutes;
  const auto add = [&](std::string shown, const StoredName& stored) {
    auto& names = substitutes[std::move(shown)];
    if (std::find(names.begin(), names.end(), stored) == names.end()) names.push_back(stored);
  };
  for (std::size_t at = body.find(kRecord); at != std::string_view::npos; at = body.find(kRecord, at + 1)) {
    if (body.size() - at < kFixedPart) break;
    const std::size_t name_length = read_u16(body, at + 28);
    const std::size_t extra_length = read_u16(body, at + 30);
    if (body.size() - at - kFixedPart < name_length) continue;
    const StoredName stored{std::string(body.substr(at + kFixedPart, name_length)),
                            (read_u16(body, at + 8) & 0x800) != 0};
    if (const std::size_t nul = stored.raw.find('\0'); nul != std::string::npos) {
      std::string spaced = stored.raw;
      std::string removed;
      for (char& c : spaced) {
        if (c == '\0') {
          c = ' ';
        } else {
          removed.push_back(c);
        }
      }
      add(std::move(spaced), stored);
      add(std::move(removed), stored);
      add(stored.raw.substr(0, nul), stored);
    }
    std::string_view extra = body.substr(at + kFixedPart + name_length, extra_length);
    while (extra.size() >= 4) {
      const std::uint32_t id = read_u16(extra, 0);
      const std::size_t size = read_u16(extra, 2);
      if (extra.size() - 4 < size) break;
      const std::string_view data = extra.substr(4, size);
      if (id == kUnicodePathField && data.size() >= 5 && data[0] == '\x01' && data.substr(5) != stored.raw) {
        add(std::string(data.substr(5)), stored);
      }
      extra.remove_prefix(4 + size);
    }
  }
  return substitutes;
}

// A stored name decoded by its flag alone: UTF-8 when flagged, else code page 437.
Expected<std::string, ModelCheckError> decode_stored_name(const StoredName& stored) {
  if (stored.raw.find('\0') != std::string::npos) return refuse("archive contains unsafe path");
  if (stored.utf8_flag) {
    if (utf8_decoding_error(stored.raw)) return refuse("invalid zip entry");
    return stored.raw;
  }
  return is_ascii(stored.raw) ? stored.raw : decode_cp437(stored.raw);
}

// The entry's name: the strict decoding of its stored bytes. Where the reader shows something in
// place of them, both what it shows and every stored name behind it must pass the path rules.
Expected<std::string, ModelCheckError> checked_entry_name(
    zip_t* archive, zip_uint64_t index,
    const std::unordered_map<std::string, std::vector<StoredName>>& substitutes) {
  const char* shown = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (shown == nullptr) return refuse("invalid zip entry");
  const auto found = substitutes.find(shown);
  if (found == substitutes.end()) {
    auto name = entry_name(archive, index);
    if (!name) return refuse("invalid zip entry");
    return std::move(*name);
  }
  std::optional<std::string> chosen;
  for (const StoredName& stored : found->second) {
    auto decoded = decode_stored_name(stored);
    if (!decoded) return decoded;
    if (chosen && *chosen != *decoded) return refuse("invalid zip entry");
    chosen = std::move(decoded).value();
  }
  if (auto shown_path = normalize_archive_path(shown); !shown_path) {
    return Unexpected(std::move(shown_path).error());
  }
  return std::move(*chosen);
}

struct Candidate {
  zip_uint64_t index;
  std::string path;
  std::uint64_t declared_size;
};

}  // namespace

bool is_windows_device_name(std::string_view component) {
  if (component.starts_with('.')) return false;
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

Expected<std::string, ModelCheckError> normalize_archive_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return refuse("archive contains unsafe path");
  }
  std::string decoded(path);
  for (int pass = 0; pass < kMaxPercentPasses && decoded.find('%') != std::string::npos; ++pass) {
    auto next = decode_percent_pass(decoded);
    if (!next) return Unexpected(std::move(next).error());
    if (auto fault = utf8_decoding_error(*next)) return refuse(std::move(*fault));
    decoded = std::move(next).value();
  }
  if (auto fault = utf8_decoding_error(decoded)) return refuse(std::move(*fault));
  if (decoded.find_first_of(std::string_view("%\0\\", 3)) != std::string::npos) {
    return refuse("archive path remains unsafe after percent decoding");
  }
  if (decoded.ends_with('/')) decoded.pop_back();
  if (decoded.empty() || decoded.starts_with('/')) return refuse("archive contains unsafe path");

  std::string normalized;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = decoded.find('/', start);
    const std::string_view component = std::string_view(decoded).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (is_unsafe_component(component)) return refuse("archive contains unsafe or aliased path");
    if (!normalized.empty()) normalized.push_back('/');
    normalized += text::to_lower_full(text::to_nfc(component));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return normalized;
}

ModelCheck extract_downloaded_model(std::string_view body, const std::optional<std::string>& content_type) {
  if (body.size() >= 4 && body[0] == 'P' && body[1] == 'K' &&
      ((body[2] == '\x03' && body[3] == '\x04') || (body[2] == '\x05' && body[3] == '\x06'))) {
    return extract_model_from_zip(body);
  }
  if (content_type) {
    std::string media(
        text::trim_white_space(std::string_view(*content_type).substr(0, content_type->find(';'))));
    for (char& c : media) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (media == "model/gltf-binary" || media == "application/octet-stream") {
      return validate_glb(body, "model.glb", ArchiveFileSet{});
    }
  }
  return refuse("provider download is not a supported archive body");
}

ModelCheck extract_model_from_zip(std::string_view body, std::uint64_t model_read_limit) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return refuse("invalid zip archive");
  }
  ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return refuse("invalid zip archive");
  }

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count <= 0) return refuse("archive has no readable entries");
  if (static_cast<std::uint64_t>(count) > kMaxArchiveEntries)
    return refuse("archive contains too many entries");

  const auto substitutes = substituted_names(body);
  std::unordered_set<std::string> seen;
  ArchiveFileSet files;
  std::vector<Candidate> candidates;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_expanded = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return refuse("invalid zip entry");
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
      return refuse("archive contains encrypted entry");
    }
    {
      ZipFile opened(zip_fopen_index(archive.get(), index, 0));
      if (!opened) {
        if (zip_error_code_zip(zip_get_error(archive.get())) == ZIP_ER_NOPASSWD) {
          return refuse("archive contains encrypted entry");
        }
        return refuse("invalid zip entry");
      }
    }

    auto name = checked_entry_name(archive.get(), index, substitutes);
    if (!name) return Unexpected(std::move(name).error());
    auto normalized = normalize_archive_path(*name);
    if (!normalized) return Unexpected(std::move(normalized).error());
    if (!seen.insert(*normalized).second) return refuse("archive contains duplicate or aliased path");

    const bool directory = name->ends_with('/');
    const EntryType type = entry_type(archive.get(), index);
    const bool type_fits =
        type == EntryType::None || type == (directory ? EntryType::Directory : EntryType::Regular);
    if (!type_fits) return refuse("archive contains unsupported file type");

    const std::uint64_t expanded = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    const std::uint64_t compressed = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
    if (expanded > kMaxEntryExpandedBytes) return refuse("archive entry exceeds expanded size limit");
    if ((compressed == 0 && expanded > 0) ||
        (compressed > 0 && expanded / compressed > kMaxCompressionRatio)) {
      return refuse("archive entry compression ratio is unsafe");
    }
    if (total_compressed > UINT64_MAX - compressed) return refuse("archive compressed size overflow");
    total_compressed += compressed;
    if (total_expanded > UINT64_MAX - expanded) return refuse("archive expanded size overflow");
    total_expanded += expanded;
    if (total_compressed > kMaxTotalCompressedBytes || total_expanded > kMaxTotalExpandedBytes) {
      return refuse("archive exceeds size limits");
    }

    if (!directory) {
      files.insert(*normalized);
      if ((normalized->size() >= 4 && normalized->ends_with(".glb")) || normalized->ends_with(".gltf")) {
        candidates.push_back({index, *normalized, expanded});
      }
    }
  }
  if (candidates.size() != 1) return refuse("archive must contain exactly one model candidate");

  // Only the model entry is inflated; the reader checks its CRC at the end of the data. Its
  // declared size may lie, so the buffer grows only as bytes arrive, never past the limit plus one.
  const Candidate& model = candidates.front();
  ZipFile file(zip_fopen_index(archive.get(), model.index, 0));
  if (!file) return refuse("invalid zip entry");
  const std::uint64_t read_cap = model_read_limit + 1;
  std::vector<char> data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(model.declared_size + 1, read_cap)));
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const std::uint64_t wanted = std::min<std::uint64_t>(chunk.size(), read_cap - data.size());
    if (wanted == 0) break;
    const zip_int64_t read = zip_fread(file.get(), chunk.data(), wanted);
    if (read < 0) return refuse(zip_file_strerror(file.get()));
    if (read == 0) break;
    if (data.size() + static_cast<std::size_t>(read) > data.capacity()) {
      data.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(2 * data.capacity() + chunk.size(), read_cap)));
    }
    data.insert(data.end(), chunk.data(), chunk.data() + read);
  }
  if (data.size() > model_read_limit) return refuse("archive entry exceeds expanded size limit");
  const std::string_view bytes(data.data(), data.size());
  if (model.path.ends_with(".glb")) return validate_glb(bytes, model.path, files);
  return validate_gltf_json(bytes, model.path, files);
}

}  // namespace qm::sketchfab
