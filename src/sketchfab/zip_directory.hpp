#pragma once
// The ZIP format as the bytes store it: the end record (ZIP64 included), the central directory's
// records, where each entry's bytes lie, and what a record says about its name and file type. This
// is the only reading of an archive: the download check judges it and the unpacking follows it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sketchfab {

struct CentralDirectory {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// One central-directory record, in its stored bytes; sizes and offset already widened from a ZIP64
// field. Nothing else names an entry: another tool's view of a name (a NUL shown as something
// else, a Unicode path field taking the stored name's place) is never used.
struct CentralRecord {
  std::uint8_t host = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t expanded = 0;
  std::uint32_t attributes = 0;
  std::uint64_t local_offset = 0;
  std::string_view name;  // into the body
};

// The end record that the body ends with (its comment running to the last byte), else, as common
// readers allow bytes appended after it, the last one that fits; with a ZIP64 locator just before
// it, the 64-bit end record's values. One disk only. None when no such record holds together.
std::optional<CentralDirectory> find_central_directory(std::string_view body);

// The records one after the other from the directory's offset, exactly the stated count filling
// exactly the stated size (a record past the count is a fault, not an entry); a name flagged as
// UTF-8 must be UTF-8. `records_read`, when given, grows by each record parsed.
std::optional<std::vector<CentralRecord>> read_central_records(std::string_view body,
                                                               const CentralDirectory& directory,
                                                               std::size_t* records_read = nullptr);

// Where one entry's bytes lie: its local header, then `compressed` bytes of data from `data` (a
// data descriptor after them is not counted).
struct EntrySpan {
  std::uint64_t local_header = 0;
  std::uint64_t data = 0;
  std::uint64_t compressed = 0;

  std::uint64_t end() const { return data + compressed; }
};

// The record's local header and where its data starts; none when no local header stands at the
// record's offset or its name and extra field run past the body.
std::optional<EntrySpan> locate_entry(std::string_view body, const CentralRecord& record);

// No archive that an ordinary tool writes lets two entries share bytes, or places one inside the
// central directory: every span must end by `directory_offset` and overlap no other.
bool spans_lie_apart(std::vector<EntrySpan> spans, std::uint64_t directory_offset);

// The stored name as text: UTF-8 as stored when the record's UTF-8 flag is set (none when it is not
// well-formed), otherwise code page 437.
std::optional<std::string> decode_entry_name(const CentralRecord& record);

// The file type that the external attributes give for the host that made the entry (Unix modes,
// the MS-DOS directory bit); None when they give none.
enum class EntryType { None, Directory, Regular, Other, SymbolicLink };
EntryType entry_type(const CentralRecord& record);

}  // namespace qm::sketchfab
