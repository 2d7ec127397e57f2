#pragma once
// Whether a model download may be stored: a ZIP archive holding exactly one glTF model under strict
// entry, size, ratio, type and path rules, or a bare GLB. Pure functions of their input, judged in
// memory (nothing is extracted); each failure is one fixed message that the import job shows.
//
//   auto checked = extract_downloaded_model(bytes, response_content_type);
//   if (!checked) fail_job(checked.error().message);
//
// The model itself must be a self-contained glTF 2.0 asset: one JSON chunk and at most one BIN chunk
// in a GLB, asset version "2.0", and buffer and image URIs that embed their data or name a regular
// file of the same archive. Buffers, images and accessors are never read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "expected/expected.hpp"

namespace qm::json {
class Value;
}

namespace qm::sketchfab {

struct ModelCheckError {
  std::string message;
};

using ModelCheck = Expected<void, ModelCheckError>;

// Normalised paths of an archive's regular files (no folders).
using ArchiveFileSet = std::unordered_set<std::string>;

// Limits of the archive walk.
inline constexpr std::uint64_t kMaxArchiveEntries = 4000;
inline constexpr std::uint64_t kMaxEntryExpandedBytes = 512ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxCompressionRatio = 250;
inline constexpr std::uint64_t kMaxTotalCompressedBytes = 512ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxTotalExpandedBytes = 2048ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxDataUriBytes = 16ULL * 1024 * 1024;

// A ZIP (by its signature) goes to the archive walk; otherwise a GLB content type ("model/gltf-binary"
// or "application/octet-stream", parameters and letter case ignored) makes it a bare GLB with no
// archive files; anything else is refused.
ModelCheck extract_downloaded_model(std::string_view body, const std::optional<std::string>& content_type);

// One entry of an archive that passed the walk, at its central-directory index.
struct ArchiveEntry {
  std::string path;  // normalised
  bool directory = false;
  bool model = false;
};

// An archive that passed the walk, kept with the reading that judged it, so that whoever unpacks
// it reads the very entries that were judged, from where the walk placed them. It borrows the body,
// which must outlive it.
class CheckedZipArchive {
 public:
  CheckedZipArchive(CheckedZipArchive&&) noexcept;
  CheckedZipArchive& operator=(CheckedZipArchive&&) noexcept;
  ~CheckedZipArchive();

  // Indexed as the central directory lists them.
  const std::vector<ArchiveEntry>& entries() const;

  // The model entry's index and the bytes the walk inflated and validated.
  std::size_t model_index() const;
  std::string_view model() const;

  // The regular-file entry that a relative buffer or image URI of the model names, resolved as the
  // check resolved it; none when it names none.
  std::optional<std::size_t> resource_entry(std::string_view uri) const;

  // Inflates entry `index` (CRC checked) into `sink`, chunk by chunk, never more bytes than its
  // record declares or `limit`: data past `limit` fails with "archive entry exceeds expanded size
  // limit", otherwise data that yields more or fewer bytes than declared with "invalid zip entry".
  // A sink answering false stops the read with "archive entry could not be stored".
  ModelCheck read_entry(std::size_t index, std::uint64_t limit,
                        const std::function<bool(std::string_view)>& sink) const;

  // Built by the walk alone.
  struct State;
  explicit CheckedZipArchive(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// What one walk cost, for tests: central directory reads, records parsed, entries inflated.
struct ZipWalkTrace {
  std::size_t directory_reads = 0;
  std::size_t records_read = 0;
  std::size_t inflations = 0;
};

// The archive walk: the end record, the entry count judged (over 4,000 refused before any record is
// read), the central directory read once, every entry judged by its record and its local header
// (read once, for where its data starts), then the one model entry inflated (CRC checked, held to
// its declared size and to `model_read_limit` as read_entry does) and validated. Nothing else is
// inflated, and no two entries may share bytes. Tests lower the limit to show an entry that passes
// it, and pass a trace to see the cost.
Expected<CheckedZipArchive, ModelCheckError> check_zip_archive(
    std::string_view body, std::uint64_t model_read_limit = kMaxEntryExpandedBytes,
    ZipWalkTrace* trace = nullptr);

// check_zip_archive for its verdict alone.
ModelCheck extract_model_from_zip(std::string_view body,
                                  std::uint64_t model_read_limit = kMaxEntryExpandedBytes);

// Percent escapes decoded (at most four passes), then each "/"-separated component checked and put
// in NFC and full lower case, so that two spellings of one name meet as the same path; a result
// that no common file system could create (a component over 255 bytes, over 1,024 in all) is
// refused. With the rules between paths in archive_path.hpp.
Expected<std::string, ModelCheckError> normalize_archive_path(std::string_view path);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first dot, any ASCII letter case.
bool is_windows_device_name(std::string_view component);

// The GLB container; its JSON chunk as for validate_gltf_json.
ModelCheck validate_glb(std::string_view bytes, std::string_view model_path, const ArchiveFileSet& files);

// A GLB JSON chunk's text without the trailing spaces and NUL bytes that pad it: what the check
// judges and what the optimizer must read.
std::string_view trim_glb_json(std::string_view chunk);

// Whether a buffer or image URI embeds its bytes: its scheme is "data", in any letter case.
bool is_data_uri(std::string_view uri);

// Each string `uri` of a parsed glTF's `buffers`, then of its `images`, that is not a data URI: the
// archive files a checked model uses, which the unpacking inflates and rewrites. The first failure
// of `visit` ends the walk.
ModelCheck for_each_archive_uri(json::Value& gltf, const std::function<ModelCheck(json::Value& uri)>& visit);

// One streaming pass: the whole text must be well-formed JSON with no object naming a member twice
// (the optimizer must read the values checked here), then the asset version, then every string `uri`
// of `buffers`, then of `images`.
ModelCheck validate_gltf_json(std::string_view json, std::string_view model_path,
                              const ArchiveFileSet& files);

ModelCheck check_gltf_resource_uri(std::string_view uri, std::string_view model_path,
                                   const ArchiveFileSet& files);
ModelCheck check_gltf_data_uri(std::string_view uri);

}  // namespace qm::sketchfab
