// The download check of model_check.hpp: the archive walk over the directory that zip_directory
// reads, the path rules of archive_path, and the model inflated by zip_inflate.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sketchfab/archive_path.hpp"
#include "sketchfab/model_check.hpp"
#include "sketchfab/zip_directory.hpp"
#include "sketchfab/zip_inflate.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

Unexpected<ModelCheckError> refuse(std::string message) {
  return Unexpected(ModelCheckError{std::move(message)});
}

// What the walk keeps of each entry's record to inflate it later.
struct StoredEntry {
  EntrySpan span;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t expanded = 0;  // declared
};

}  // namespace

struct CheckedZipArchive::State {
  std::string_view body;
  std::vector<ArchiveEntry> entries;
  std::vector<StoredEntry> stored;
  std::unordered_map<std::string_view, std::size_t> files;  // normalised path (in entries) to index
  std::size_t model_index = 0;
  std::string model;
  ZipWalkTrace* trace = nullptr;  // during the walk only
};

CheckedZipArchive::CheckedZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckedZipArchive::CheckedZipArchive(CheckedZipArchive&&) noexcept = default;
CheckedZipArchive& CheckedZipArchive::operator=(CheckedZipArchive&&) noexcept = default;
CheckedZipArchive::~CheckedZipArchive() = default;

const std::vector<ArchiveEntry>& CheckedZipArchive::entries() const { return state_->entries; }

std::size_t CheckedZipArchive::model_index() const { return state_->model_index; }

std::string_view CheckedZipArchive::model() const { return state_->model; }

std::optional<std::size_t> CheckedZipArchive::resource_entry(std::string_view uri) const {
  const auto resolved = resolve_model_reference(uri, state_->entries[state_->model_index].path);
  if (!resolved) return std::nullopt;
  const auto found = state_->files.find(*resolved);
  if (found == state_->files.end()) return std::nullopt;
  return found->second;
}

ModelCheck CheckedZipArchive::read_entry(std::size_t index, std::uint64_t limit,
                                         const std::function<bool(std::string_view)>& sink) const {
  const StoredEntry& entry = state_->stored[index];
  if (state_->trace != nullptr) ++state_->trace->inflations;
  EntryInflater inflater(entry.method, state_->body.substr(entry.span.data, entry.span.compressed));
  // Every size rule was judged from the declared size, so data that yields more is corrupt. One byte
  // past the smaller of the two at most, to tell which one it passes.
  const std::uint64_t allowed = std::min(entry.expanded, limit);
  std::uint64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const std::uint64_t room = allowed - total;
    const std::size_t wanted = room >= chunk.size() ? chunk.size() : static_cast<std::size_t>(room + 1);
    const auto read = inflater.read(std::span<char>(chunk.data(), wanted));
    if (!read) return refuse(read.error());
    if (*read == 0) break;
    total += *read;
    if (total > allowed) break;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), *read);
    if (!sink(std::string_view(chunk.data(), *read))) return refuse("archive entry could not be stored");
  }
  if (total > limit) return refuse("archive entry exceeds expanded size limit");
  if (total != entry.expanded) return refuse("invalid zip entry");
  if (crc != entry.crc) return refuse("CRC error");
  return {};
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
                                                               std::uint64_t model_read_limit,
                                                               ZipWalkTrace* trace) {
  const auto directory = find_central_directory(body);
  if (!directory) return refuse("invalid zip archive");
  // Judged from the end record alone, so that a count no archive may have costs no record read.
  if (directory->count > kMaxArchiveEntries) return refuse("archive contains too many entries");
  if (trace != nullptr) ++trace->directory_reads;
  const auto records = read_central_records(body, *directory, trace ? &trace->records_read : nullptr);
  if (!records) return refuse("invalid zip archive");
  if (records->empty()) return refuse("archive has no readable entries");

  auto state = std::make_unique<CheckedZipArchive::State>();
  state->body = body;
  ArchivePathSet paths;
  std::vector<std::size_t> candidates;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_expanded = 0;
  state->entries.reserve(records->size());
  state->stored.reserve(records->size());
  for (std::size_t index = 0; index < records->size(); ++index) {
    const CentralRecord& record = (*records)[index];
    // Opening the entry: an encrypted one (the flag that every scheme sets), a method we cannot
    // inflate, or no local header where the record says.
    if ((record.flags & 1) != 0) return refuse("archive contains encrypted entry");
    if (!is_inflatable_method(record.method)) return refuse("invalid zip entry");
    const auto span = locate_entry(body, record);
    if (!span) return refuse("invalid zip entry");
    state->stored.push_back({*span, record.method, record.crc, record.expanded});

    const auto name = decode_entry_name(record);
    if (!name) return refuse("invalid zip entry");
    auto normalized = normalize_archive_path(*name);
    if (!normalized) return Unexpected(std::move(normalized).error());
    const bool directory_entry = name->ends_with('/');
    if (auto added = paths.add(*normalized, directory_entry); !added)
      return Unexpected(std::move(added).error());

    const EntryType type = entry_type(record);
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
      if ((normalized->size() >= 4 && normalized->ends_with(".glb")) || normalized->ends_with(".gltf")) {
        candidates.push_back(index);
      }
    }
    state->entries.push_back({std::move(normalized).value(), directory_entry, false});
  }
  // After the size limits, which judge the records alone: data that runs past the end of the body
  // could not be unpacked, and the model's declared size is then bounded by the body too.
  std::vector<EntrySpan> spans;
  spans.reserve(state->stored.size());
  for (const StoredEntry& entry : state->stored) {
    if (entry.span.compressed > body.size() - entry.span.data) return refuse("invalid zip entry");
    spans.push_back(entry.span);
  }
  if (!spans_lie_apart(std::move(spans), directory->offset)) return refuse("invalid zip archive");
  if (candidates.size() != 1) return refuse("archive must contain exactly one model candidate");
  for (std::size_t index = 0; index < state->entries.size(); ++index) {
    if (!state->entries[index].directory) state->files.emplace(state->entries[index].path, index);
  }

  // Only the model entry is inflated, into one buffer: the read never hands over more than the
  // smaller of its declared size and the limit, so the buffer never grows.
  const std::size_t model = candidates.front();
  state->entries[model].model = true;
  state->model_index = model;
  state->model.reserve(
      static_cast<std::size_t>(std::min(state->stored[model].expanded, model_read_limit) + 1));
  state->trace = trace;
  CheckedZipArchive::State& kept = *state;  // the archive takes the state where it lies
  CheckedZipArchive archive(std::move(state));
  std::string& data = kept.model;
  const auto append = [&](std::string_view chunk) {
    data.append(chunk);
    return true;
  };
  auto read = archive.read_entry(model, model_read_limit, append);
  kept.trace = nullptr;
  if (!read) return Unexpected(std::move(read).error());
  const std::string& path = archive.entries()[model].path;
  const ArchiveFileSet& files = paths.files();
  auto valid =
      path.ends_with(".glb") ? validate_glb(data, path, files) : validate_gltf_json(data, path, files);
  if (!valid) return Unexpected(std::move(valid).error());
  return archive;
}

ModelCheck extract_model_from_zip(std::string_view body, std::uint64_t model_read_limit) {
  auto checked = check_zip_archive(body, model_read_limit);
  if (!checked) return Unexpected(std::move(checked).error());
  return {};
}

}  // namespace qm::sketchfab
