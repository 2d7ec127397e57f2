// The download check and the archive walk of model_check.hpp.

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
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

EntryType entry_type(std::uint8_t host, std::uint32_t attributes) {
  if (attributes == 0) return EntryType::None;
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

std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t k = width; k-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

// One central-directory record, read in its stored bytes. Nothing else names an entry: the
// reader's own view of a name (a NUL shown as something else, a Unicode path field taking the
// stored name's place) is never used.
struct CentralRecord {
  std::uint8_t host = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t expanded = 0;
  std::uint32_t attributes = 0;
  std::uint64_t local_offset = 0;
  std::string_view name;
};

struct CentralDirectory {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64RecordSize = 56;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint32_t kZip64Field = 0x0001;
constexpr std::uint64_t kMarker16 = 0xFFFF;
constexpr std::uint64_t kMarker32 = 0xFFFFFFFF;

bool has_signature(std::string_view body, std::uint64_t at, const char* signature) {
  return at <= body.size() && body.size() - at >= 4 && body.substr(at, 4) == std::string_view(signature, 4);
}

// The end record is the one that the body ends with (its comment running to the last byte), else,
// as the ZIP reader allows bytes appended after it, the last one that fits. A ZIP64 locator just
// before it points to the 64-bit end record, whose values replace the marked ones. One disk only.
std::optional<CentralDirectory> find_central_directory(std::string_view body) {
  if (body.size() < kEndRecordSize) return std::nullopt;
  const std::size_t lowest =
      body.size() - kEndRecordSize > 0xFFFF ? body.size() - kEndRecordSize - 0xFFFF : 0;
  std::optional<std::size_t> end;
  std::optional<std::size_t> fitting;
  for (std::size_t at = body.size() - kEndRecordSize + 1; at-- > lowest;) {
    if (!has_signature(body, at, "PK\x05\x06")) continue;
    const std::uint64_t record_end = at + kEndRecordSize + read_le(body, at + 20, 2);
    if (record_end == body.size()) {
      end = at;
      break;
    }
    if (!fitting && record_end < body.size()) fitting = at;
  }
  if (!end) end = fitting;
  if (!end) return std::nullopt;
  const std::uint64_t disk = read_le(body, *end + 4, 2);
  const std::uint64_t directory_disk = read_le(body, *end + 6, 2);
  const std::uint64_t on_disk = read_le(body, *end + 8, 2);
  CentralDirectory directory{read_le(body, *end + 10, 2), read_le(body, *end + 16, 4),
                             read_le(body, *end + 12, 4)};
  std::uint64_t directory_end = *end;
  if (*end >= kLocatorSize && has_signature(body, *end - kLocatorSize, "PK\x06\x07")) {
    const std::size_t locator = *end - kLocatorSize;
    const std::uint64_t end64 = read_le(body, locator + 8, 8);
    if (read_le(body, locator + 4, 4) != 0 || read_le(body, locator + 16, 4) > 1 || end64 > locator ||
        locator - end64 < kEnd64RecordSize || !has_signature(body, end64, "PK\x06\x06")) {
      return std::nullopt;
    }
    const auto fits = [](std::uint64_t narrow, std::uint64_t wide, std::uint64_t marker) {
      return narrow == marker || narrow == wide;
    };
    const CentralDirectory wide{read_le(body, end64 + 32, 8), read_le(body, end64 + 48, 8),
                                read_le(body, end64 + 40, 8)};
    if (read_le(body, end64 + 16, 4) != 0 || read_le(body, end64 + 20, 4) != 0 ||
        read_le(body, end64 + 24, 8) != wide.count || !fits(disk, 0, kMarker16) ||
        !fits(directory_disk, 0, kMarker16) || !fits(on_disk, wide.count, kMarker16) ||
        !fits(directory.count, wide.count, kMarker16) || !fits(directory.offset, wide.offset, kMarker32) ||
        !fits(directory.size, wide.size, kMarker32)) {
      return std::nullopt;
    }
    directory = wide;
    directory_end = end64;
  } else if (disk != 0 || directory_disk != 0 || on_disk != directory.count) {
    return std::nullopt;
  }
  if (directory.offset > directory_end || directory_end - directory.offset < directory.size)
    return std::nullopt;
  return directory;
}

// Records one after the other from the directory's offset, filling its stated size exactly.
std::optional<std::vector<CentralRecord>> read_central_records(std::string_view body,
                                                               const CentralDirectory& directory) {
  const std::string_view area = body.substr(directory.offset, directory.size);
  std::vector<CentralRecord> records;
  records.reserve(directory.count);
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < directory.count; ++index) {
    if (area.size() - at < kCentralRecordSize || !has_signature(area, at, "PK\x01\x02")) return std::nullopt;
    const std::size_t name_length = read_le(area, at + 28, 2);
    const std::size_t extra_length = read_le(area, at + 30, 2);
    const std::size_t comment_length = read_le(area, at + 32, 2);
    const std::size_t record_size = kCentralRecordSize + name_length + extra_length + comment_length;
    if (area.size() - at < record_size) return std::nullopt;
    CentralRecord record;
    record.host = static_cast<std::uint8_t>(read_le(area, at + 5, 1));
    record.flags = static_cast<std::uint16_t>(read_le(area, at + 8, 2));
    record.method = static_cast<std::uint16_t>(read_le(area, at + 10, 2));
    record.crc = static_cast<std::uint32_t>(read_le(area, at + 16, 4));
    record.compressed = read_le(area, at + 20, 4);
    record.expanded = read_le(area, at + 24, 4);
    std::uint64_t disk = read_le(area, at + 34, 2);
    record.attributes = static_cast<std::uint32_t>(read_le(area, at + 38, 4));
    record.local_offset = read_le(area, at + 42, 4);
    record.name = area.substr(at + kCentralRecordSize, name_length);

    // The 64-bit values stand in the ZIP64 field in this order, each only where its narrow field
    // holds the marker.
    std::string_view extra = area.substr(at + kCentralRecordSize + name_length, extra_length);
    bool zip64_seen = false;
    while (!extra.empty()) {
      if (extra.size() < 4 || extra.size() - 4 < read_le(extra, 2, 2)) return std::nullopt;
      const std::uint64_t id = read_le(extra, 0, 2);
      std::string_view data = extra.substr(4, read_le(extra, 2, 2));
      extra.remove_prefix(4 + data.size());
      if (id != kZip64Field) continue;
      if (zip64_seen) return std::nullopt;
      zip64_seen = true;
      for (auto [field, width] : {std::pair{&record.expanded, 8}, std::pair{&record.compressed, 8},
                                  std::pair{&record.local_offset, 8}, std::pair{&disk, 4}}) {
        const std::uint64_t marker = width == 8 ? kMarker32 : kMarker16;
        if (*field != marker) continue;
        if (data.size() < static_cast<std::size_t>(width)) return std::nullopt;
        *field = read_le(data, 0, static_cast<std::size_t>(width));
        data.remove_prefix(static_cast<std::size_t>(width));
      }
    }
    if (record.expanded == kMarker32 && !zip64_seen) return std::nullopt;
    if (record.compressed == kMarker32 && !zip64_seen) return std::nullopt;
    if (record.local_offset == kMarker32 && !zip64_seen) return std::nullopt;
    if (disk != 0) return std::nullopt;
    records.push_back(record);
    at += record_size;
  }
  if (at != area.size()) return std::nullopt;
  return records;
}

// The body as the ZIP reader sees it, noting which bytes each request touches, so that the walk
// can tell whether the reader opened an entry where the directory read here places it.
struct WatchedBody {
  std::string_view bytes;
  std::uint64_t position = 0;
  std::uint64_t lowest = UINT64_MAX;
  std::uint64_t highest = 0;
  std::uint64_t first = UINT64_MAX;
  zip_error_t error;

  WatchedBody() { zip_error_init(&error); }
  WatchedBody(const WatchedBody&) = delete;
  WatchedBody& operator=(const WatchedBody&) = delete;
  ~WatchedBody() { zip_error_fini(&error); }

  void forget_reads() {
    lowest = UINT64_MAX;
    highest = 0;
    first = UINT64_MAX;
  }
};

zip_int64_t watched_body_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& body = *static_cast<WatchedBody*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      body.position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t available =
          body.bytes.size() - std::min<std::uint64_t>(body.position, body.bytes.size());
      const std::uint64_t count = std::min<std::uint64_t>(length, available);
      if (count == 0) return 0;
      std::memcpy(data, body.bytes.data() + body.position, count);
      if (body.first == UINT64_MAX) body.first = body.position;
      body.lowest = std::min(body.lowest, body.position);
      body.highest = std::max(body.highest, body.position + count);
      body.position += count;
      return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = body.bytes.size();
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&body.error, data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to =
          zip_source_seek_compute_offset(body.position, body.bytes.size(), data, length, &body.error);
      if (to < 0) return -1;
      body.position = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(body.position);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&body.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Where one entry's bytes lie by the directory read here.
struct EntrySpan {
  std::uint64_t local_header = 0;
  std::uint64_t data = 0;
  std::uint64_t compressed = 0;
};

struct Candidate {
  std::size_t index;
  std::uint64_t declared_size;
};

}  // namespace

struct CheckedZipArchive::State {
  WatchedBody body;
  ZipArchive archive;  // reads `body`, so is declared after it and closed before it
  std::vector<ArchiveEntry> entries;
  std::vector<EntrySpan> spans;

  // Opens entry `index` with the reader; every byte it reads for that must lie in the entry's
  // local header as placed here.
  Expected<ZipFile, ModelCheckError> open(std::size_t index) {
    const EntrySpan& span = spans[index];
    body.forget_reads();
    ZipFile file(zip_fopen_index(archive.get(), index, 0));
    if (!file) {
      if (zip_error_code_zip(zip_get_error(archive.get())) == ZIP_ER_NOPASSWD) {
        return refuse("archive contains encrypted entry");
      }
      return refuse("invalid zip entry");
    }
    if (body.first != UINT64_MAX && (body.lowest < span.local_header || body.highest > span.data)) {
      return refuse("invalid zip archive");
    }
    return file;
  }
};

CheckedZipArchive::CheckedZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckedZipArchive::CheckedZipArchive(CheckedZipArchive&&) noexcept = default;
CheckedZipArchive& CheckedZipArchive::operator=(CheckedZipArchive&&) noexcept = default;
CheckedZipArchive::~CheckedZipArchive() = default;

const std::vector<ArchiveEntry>& CheckedZipArchive::entries() const { return state_->entries; }

ModelCheck CheckedZipArchive::read_entry(std::size_t index, std::uint64_t limit,
                                         const std::function<bool(std::string_view)>& sink) {
  auto file = state_->open(index);
  if (!file) return Unexpected(std::move(file).error());
  // The data must come from where the directory read here places it, from its first byte on.
  const EntrySpan& span = state_->spans[index];
  WatchedBody& body = state_->body;
  body.forget_reads();
  std::uint64_t total = 0;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    // One byte past the limit at most, to tell an entry that fills it from one that overflows it.
    const std::uint64_t room = limit - total;
    const std::uint64_t wanted = room >= chunk.size() ? chunk.size() : room + 1;
    const zip_int64_t read = zip_fread(file->get(), chunk.data(), wanted);
    if (body.first != UINT64_MAX &&
        (body.first != span.data || body.lowest < span.data || body.highest - span.data > span.compressed)) {
      return refuse("invalid zip archive");
    }
    if (read < 0) return refuse(zip_file_strerror(file->get()));
    if (read == 0) break;
    total += static_cast<std::uint64_t>(read);
    if (total > limit) return refuse("archive entry exceeds expanded size limit");
    if (!sink(std::string_view(chunk.data(), static_cast<std::size_t>(read)))) {
      return refuse("archive entry could not be stored");
    }
  }
  if (total > limit) return refuse("archive entry exceeds expanded size limit");
  return {};
}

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

Expected<CheckedZipArchive, ModelCheckError> check_zip_archive(std::string_view body,
                                                               std::uint64_t model_read_limit) {
  const auto directory = find_central_directory(body);
  if (!directory) return refuse("invalid zip archive");

  auto state = std::make_unique<CheckedZipArchive::State>();
  state->body.bytes = body;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(watched_body_callback, &state->body, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return refuse("invalid zip archive");
  }
  state->archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!state->archive) {
    zip_source_free(source);
    return refuse("invalid zip archive");
  }

  // Both readers must see one directory: the same count here, then entry by entry below.
  const zip_int64_t count = zip_get_num_entries(state->archive.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != directory->count)
    return refuse("invalid zip archive");
  if (count == 0) return refuse("archive has no readable entries");
  if (static_cast<std::uint64_t>(count) > kMaxArchiveEntries)
    return refuse("archive contains too many entries");
  const auto records = read_central_records(body, *directory);
  if (!records) return refuse("invalid zip archive");

  std::unordered_set<std::string> seen;
  ArchiveFileSet files;
  std::vector<Candidate> candidates;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_expanded = 0;
  state->entries.reserve(records->size());
  state->spans.reserve(records->size());
  for (std::size_t index = 0; index < records->size(); ++index) {
    const CentralRecord& record = (*records)[index];
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(state->archive.get(), index, 0, &stat) != 0) return refuse("invalid zip entry");
    // Before the comparison: the reader reports the real method of an AES entry, not the stored one.
    if ((record.flags & 1) != 0 ||
        ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)) {
      return refuse("archive contains encrypted entry");
    }
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & kNeeded) != kNeeded || stat.size != record.expanded ||
        stat.comp_size != record.compressed || stat.crc != record.crc || stat.comp_method != record.method) {
      return refuse("invalid zip archive");
    }
    const std::uint64_t local = record.local_offset;
    if (!has_signature(body, local, "PK\x03\x04") || body.size() - local < kLocalHeaderSize) {
      return refuse("invalid zip entry");
    }
    const std::uint64_t data =
        local + kLocalHeaderSize + read_le(body, local + 26, 2) + read_le(body, local + 28, 2);
    if (data > body.size()) return refuse("invalid zip entry");
    state->spans.push_back({local, data, record.compressed});
    auto opened = state->open(index);
    if (!opened) return Unexpected(std::move(opened).error());
    // Where the reader finds the data is seen only once it reads some: one byte of every entry, so
    // that no entry but the model can be placed elsewhere for the unpacking than here. A read
    // error is left to the unpacking, as for the rest of the entry.
    if (record.compressed > 0) {
      state->body.forget_reads();
      char first_byte;
      zip_fread(opened->get(), &first_byte, 1);
      if (state->body.first != UINT64_MAX && state->body.first != data) return refuse("invalid zip archive");
    }

    std::string name;
    if (record.flags & 0x800) {
      if (utf8_decoding_error(record.name)) return refuse("invalid zip entry");
      name = record.name;
    } else {
      name = is_ascii(record.name) ? std::string(record.name) : decode_cp437(record.name);
    }
    auto normalized = normalize_archive_path(name);
    if (!normalized) return Unexpected(std::move(normalized).error());
    if (!seen.insert(*normalized).second) return refuse("archive contains duplicate or aliased path");

    const bool directory_entry = name.ends_with('/');
    const EntryType type = entry_type(record.host, record.attributes);
    const bool type_fits =
        type == EntryType::None || type == (directory_entry ? EntryType::Directory : EntryType::Regular);
    if (!type_fits) return refuse("archive contains unsupported file type");

    const std::uint64_t expanded = record.expanded;
    const std::uint64_t compressed = record.compressed;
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

    if (!directory_entry) {
      files.insert(*normalized);
      if ((normalized->size() >= 4 && normalized->ends_with(".glb")) || normalized->ends_with(".gltf")) {
        candidates.push_back({index, expanded});
      }
    }
    state->entries.push_back({std::move(normalized).value(), directory_entry, false});
  }
  // After the size limits, which judge the records alone: data that runs past the end of the body
  // could not be unpacked, and the model's declared size is then bounded by the body too.
  for (const EntrySpan& span : state->spans) {
    if (span.compressed > body.size() - span.data) return refuse("invalid zip entry");
  }
  if (candidates.size() != 1) return refuse("archive must contain exactly one model candidate");

  // Only the model entry is inflated. Its declared size may lie, so the buffer grows only as bytes
  // arrive, never past the limit plus one.
  const Candidate& model = candidates.front();
  state->entries[model.index].model = true;
  const std::uint64_t read_cap = model_read_limit + 1;
  std::vector<char> data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(model.declared_size + 1, read_cap)));
  const auto append = [&](std::string_view chunk) {
    if (data.size() + chunk.size() > data.capacity()) {
      data.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(2 * data.capacity() + chunk.size(), read_cap)));
    }
    data.insert(data.end(), chunk.begin(), chunk.end());
    return true;
  };
  CheckedZipArchive archive(std::move(state));
  if (auto read = archive.read_entry(model.index, model_read_limit, append); !read) {
    return Unexpected(std::move(read).error());
  }
  const std::string_view bytes(data.data(), data.size());
  const std::string& path = archive.entries()[model.index].path;
  auto valid =
      path.ends_with(".glb") ? validate_glb(bytes, path, files) : validate_gltf_json(bytes, path, files);
  if (!valid) return Unexpected(std::move(valid).error());
  return archive;
}

ModelCheck extract_model_from_zip(std::string_view body, std::uint64_t model_read_limit) {
  auto checked = check_zip_archive(body, model_read_limit);
  if (!checked) return Unexpected(std::move(checked).error());
  return {};
}

}  // namespace qm::sketchfab
