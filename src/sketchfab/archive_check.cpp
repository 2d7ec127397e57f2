// The download check of model_check.hpp: the archive walk, with the ZIP reader, over the directory
// that zip_directory reads and the path rules of archive_path.

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sketchfab/archive_path.hpp"
#include "sketchfab/model_check.hpp"
#include "sketchfab/zip_directory.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

Unexpected<ModelCheckError> refuse(std::string message) {
  return Unexpected(ModelCheckError{std::move(message)});
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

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
  std::vector<std::uint64_t> declared_sizes;  // expanded, as the records give them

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
  // Every size rule was judged from the declared size, so data that yields more is corrupt. One byte
  // past the smaller of the two at most, to tell which one it passes.
  const std::uint64_t declared = state_->declared_sizes[index];
  const std::uint64_t allowed = std::min(declared, limit);
  std::uint64_t total = 0;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const std::uint64_t room = allowed - total;
    const std::uint64_t wanted = room >= chunk.size() ? chunk.size() : room + 1;
    const zip_int64_t read = zip_fread(file->get(), chunk.data(), wanted);
    if (body.first != UINT64_MAX &&
        (body.first != span.data || body.lowest < span.data || body.highest - span.data > span.compressed)) {
      return refuse("invalid zip archive");
    }
    if (read < 0) return refuse(zip_file_strerror(file->get()));
    if (read == 0) break;
    total += static_cast<std::uint64_t>(read);
    if (total > allowed) break;
    if (!sink(std::string_view(chunk.data(), static_cast<std::size_t>(read)))) {
      return refuse("archive entry could not be stored");
    }
  }
  if (total > limit) return refuse("archive entry exceeds expanded size limit");
  if (total > declared) return refuse("invalid zip entry");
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

  ArchivePathSet paths;
  std::vector<Candidate> candidates;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_expanded = 0;
  state->entries.reserve(records->size());
  state->spans.reserve(records->size());
  state->declared_sizes.reserve(records->size());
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
    const auto span = locate_entry(body, record);
    if (!span) return refuse("invalid zip entry");
    state->spans.push_back(*span);
    state->declared_sizes.push_back(record.expanded);
    auto opened = state->open(index);
    if (!opened) return Unexpected(std::move(opened).error());
    // Where the reader finds the data is seen only once it reads some: one byte of every entry, so
    // that no entry but the model can be placed elsewhere for the unpacking than here. A read
    // error is left to the unpacking, as for the rest of the entry.
    if (record.compressed > 0) {
      state->body.forget_reads();
      char first_byte;
      zip_fread(opened->get(), &first_byte, 1);
      if (state->body.first != UINT64_MAX && state->body.first != span->data)
        return refuse("invalid zip archive");
    }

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
  if (!spans_lie_apart(state->spans, directory->offset)) return refuse("invalid zip archive");
  if (candidates.size() != 1) return refuse("archive must contain exactly one model candidate");

  // Only the model entry is inflated, into one buffer: the read never hands over more than the
  // smaller of its declared size and the limit, so the buffer never grows.
  const Candidate& model = candidates.front();
  state->entries[model.index].model = true;
  std::vector<char> data;
  data.reserve(static_cast<std::size_t>(std::min(model.declared_size, model_read_limit) + 1));
  const auto append = [&](std::string_view chunk) {
    data.insert(data.end(), chunk.begin(), chunk.end());
    return true;
  };
  CheckedZipArchive archive(std::move(state));
  if (auto read = archive.read_entry(model.index, model_read_limit, append); !read) {
    return Unexpected(std::move(read).error());
  }
  const std::string_view bytes(data.data(), data.size());
  const std::string& path = archive.entries()[model.index].path;
  const ArchiveFileSet& files = paths.files();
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
