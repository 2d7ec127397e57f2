#include "sketchfab/zip_directory.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64RecordSize = 56;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint32_t kZip64Field = 0x0001;
constexpr std::uint64_t kMarker16 = 0xFFFF;
constexpr std::uint64_t kMarker32 = 0xFFFFFFFF;
constexpr std::uint16_t kUtf8NameFlag = 0x800;

constexpr std::uint8_t kHostMsDos = 0;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDirectory = 0x4000;
constexpr std::uint32_t kTypeRegular = 0x8000;
constexpr std::uint32_t kSymbolicLinkBits = 0xA000;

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

std::string decode_cp437(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    text::append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{kCp437High[byte - 0x80]});
  }
  return out;
}

std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t k = width; k-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

bool has_signature(std::string_view body, std::uint64_t at, const char* signature) {
  return at <= body.size() && body.size() - at >= 4 && body.substr(at, 4) == std::string_view(signature, 4);
}

}  // namespace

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

std::optional<std::vector<CentralRecord>> read_central_records(std::string_view body,
                                                               const CentralDirectory& directory,
                                                               std::size_t* records_read) {
  const std::string_view area = body.substr(directory.offset, directory.size);
  std::vector<CentralRecord> records;
  // The count is the body's to claim; each record takes 46 bytes of the area at least.
  records.reserve(std::min<std::uint64_t>(directory.count, area.size() / kCentralRecordSize));
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < directory.count; ++index) {
    if (area.size() - at < kCentralRecordSize || !has_signature(area, at, "PK\x01\x02")) return std::nullopt;
    const std::size_t name_length = read_le(area, at + 28, 2);
    const std::size_t extra_length = read_le(area, at + 30, 2);
    const std::size_t comment_length = read_le(area, at + 32, 2);
    const std::size_t record_size = kCentralRecordSize + name_length + extra_length + comment_length;
    if (area.size() - at < record_size) return std::nullopt;
    if (records_read != nullptr) ++*records_read;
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
    if ((record.flags & kUtf8NameFlag) != 0 && !text::is_valid_utf8(record.name)) return std::nullopt;
    records.push_back(record);
    at += record_size;
  }
  if (at != area.size()) return std::nullopt;
  return records;
}

std::optional<EntrySpan> locate_entry(std::string_view body, const CentralRecord& record) {
  const std::uint64_t local = record.local_offset;
  if (!has_signature(body, local, "PK\x03\x04") || body.size() - local < kLocalHeaderSize)
    return std::nullopt;
  const std::uint64_t data =
      local + kLocalHeaderSize + read_le(body, local + 26, 2) + read_le(body, local + 28, 2);
  if (data > body.size()) return std::nullopt;
  return EntrySpan{local, data, record.compressed};
}

bool spans_lie_apart(std::vector<EntrySpan> spans, std::uint64_t directory_offset) {
  std::sort(spans.begin(), spans.end(),
            [](const EntrySpan& a, const EntrySpan& b) { return a.local_header < b.local_header; });
  std::uint64_t free_from = 0;
  for (const EntrySpan& span : spans) {
    if (span.local_header < free_from || span.compressed > directory_offset ||
        span.data > directory_offset - span.compressed) {
      return false;
    }
    free_from = span.end();
  }
  return true;
}

std::optional<std::string> decode_entry_name(const CentralRecord& record) {
  if ((record.flags & kUtf8NameFlag) != 0) {
    if (!text::is_valid_utf8(record.name)) return std::nullopt;
    return std::string(record.name);
  }
  const bool ascii = std::all_of(record.name.begin(), record.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(record.name) : decode_cp437(record.name);
}

EntryType entry_type(const CentralRecord& record) {
  if (record.attributes == 0) return EntryType::None;
  std::uint32_t type = 0;
  if (record.host == kHostUnix) {
    const std::uint32_t mode = record.attributes >> 16;
    if ((mode & kSymbolicLinkBits) == kSymbolicLinkBits) return EntryType::SymbolicLink;
    type = mode & kTypeMask;
  } else if (record.host == kHostMsDos) {
    type = (record.attributes & 0x10) != 0 ? kTypeDirectory : kTypeRegular;
  } else {
    return EntryType::None;
  }
  if (type == 0) return EntryType::None;
  if (type == kTypeDirectory) return EntryType::Directory;
  if (type == kTypeRegular) return EntryType::Regular;
  return EntryType::Other;
}

}  // namespace qm::sketchfab
