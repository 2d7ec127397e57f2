// Builds the archives archive_check.sh measures, or checks one archive as an import does:
//   archive_check_bench make DIR     writes every archive below into DIR
//   archive_check_bench check FILE   prints the verdict and the check's wall time
// archive_check.sh runs each check (and the optimizer on the last rows) under /usr/bin/time for its
// peak resident memory. Each costly shape comes beside the same archive without its trick:
//   plain / records-in-data                  128 MiB; a stored entry full of directory-record look-alikes
//   end-copies-in-comment / honest-4000      4,000 records; 2,978 valid end-record copies in the comment
//   end-copies-in-record-comment / honest-1000  the copies in the last central record's comment
//   many-records-with-end-copies             65,535 records and the copies
//   shared-header-1m / shared-header-4m      a million (four million) records on one local header
//   understated-count / honest-4000          196,708 records under an end record that counts 100
//   bzip2-blocks / stored-blocks             3,999 bzip2 entries of one 900 KB block each, or stored
//   deep-chains / side-by-side               400 empty files under their own 510-folder chains, or not
//   nul-padded-in-zip / nul-padded.glb       a GLB whose JSON chunk is padded with NUL bytes

#include <bzlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sketchfab/model_check.hpp"
#include "sketchfab/model_fixtures.hpp"

namespace fs = std::filesystem;
using namespace qm::sketchfab::test_support;

namespace {

constexpr std::size_t kArchiveBytes = 128u << 20;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kEndCopies = 2978;  // as many as a 65,535-byte comment holds
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kBzip2 = 12;

// Central-directory records, each naming a different entry with a NUL in its name, back to back.
std::string fake_records(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  char name[32];
  for (std::size_t n = 0; out.size() + 46 + 16 <= bytes; ++n) {
    const int length = std::snprintf(name, sizeof name, "e%08zu", n);
    std::string stored(name, static_cast<std::size_t>(length));
    stored += std::string_view("\0.bin", 5);
    put32(out, 0x02014b50);
    out.append(24, '\0');
    put16(out, static_cast<std::uint32_t>(stored.size()));
    out.append(16, '\0');
    out += stored;
  }
  out.resize(bytes, ' ');
  return out;
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Local headers with their data and the directory that lists them, written as they are added.
class ZipWriter {
 public:
  void add(std::string_view name, std::string_view stored, std::uint16_t method = kStored,
           std::uint32_t expanded = 0, std::uint32_t crc = 0, std::string_view comment = {}) {
    if (method == kStored) {
      expanded = static_cast<std::uint32_t>(stored.size());
      crc = crc_of(stored);
    }
    const auto offset = static_cast<std::uint32_t>(local_.size());
    put32(local_, 0x04034b50);
    put16(local_, 20);
    put16(local_, 0);
    put16(local_, method);
    put32(local_, 0);
    put32(local_, crc);
    put32(local_, static_cast<std::uint32_t>(stored.size()));
    put32(local_, expanded);
    put16(local_, static_cast<std::uint32_t>(name.size()));
    put16(local_, 0);
    local_ += name;
    local_ += stored;
    central_record(name, method, crc, static_cast<std::uint32_t>(stored.size()), expanded, offset, comment);
    ++count_;
  }

  // Another directory record for a local header already written at `offset`.
  void central_record(std::string_view name, std::uint16_t method, std::uint32_t crc,
                      std::uint32_t compressed, std::uint32_t expanded, std::uint32_t offset,
                      std::string_view comment = {}) {
    put32(central_, 0x02014b50);
    put16(central_, (3u << 8) | 20);
    put16(central_, 20);
    put16(central_, 0);
    put16(central_, method);
    put32(central_, 0);
    put32(central_, crc);
    put32(central_, compressed);
    put32(central_, expanded);
    put16(central_, static_cast<std::uint32_t>(name.size()));
    put16(central_, 0);
    put16(central_, static_cast<std::uint32_t>(comment.size()));
    put16(central_, 0);
    put16(central_, 0);
    put32(central_, 0100644u << 16);
    put32(central_, offset);
    central_ += name;
    central_ += comment;
  }

  void reserve(std::size_t local, std::size_t central) {
    local_.reserve(local);
    central_.reserve(central);
  }
  std::size_t local_size() const { return local_.size(); }
  std::size_t central_size() const { return central_.size(); }
  std::size_t count() const { return count_; }

  // The archive, its end record stating `stated_count` entries and carrying `comment`.
  std::string finish(std::size_t stated_count, std::string_view comment = {}) {
    std::string out = std::move(local_);
    out += central_;
    out += end_record(stated_count, central_.size(), out.size() - central_.size(), comment.size());
    out += comment;
    return out;
  }

 private:
  std::string local_;
  std::string central_;
  std::size_t count_ = 0;
};

// `copies` end records, each valid where it stands: it points at the real directory and its
// comment runs exactly to the end of the body, which ends `after` bytes past the last copy.
std::string end_record_copies(std::size_t copies, std::size_t count, std::size_t central_size,
                              std::size_t central_offset, std::size_t after) {
  std::string out;
  for (std::size_t k = 0; k < copies; ++k) {
    const std::size_t rest = (copies - k - 1) * kEndRecordBytes + after;
    out += end_record(count, central_size, central_offset, rest);
  }
  return out;
}

// One triangle, enough for the optimizer to produce a model from.
std::string triangle_glb(bool nul_padding) {
  std::string json =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"accessors":[{"bufferView":0,)"
      R"("componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)"
      R"("bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[{"byteLength":36}]})";
  if (nul_padding) {
    json.append(4 - json.size() % 4, '\0');  // at least one NUL
  } else {
    json = padded(json);
  }
  const float corners[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::string bin(sizeof corners, '\0');
  std::memcpy(bin.data(), corners, sizeof corners);
  return build_glb({{kJson, json, std::nullopt}, {kBin, bin, std::nullopt}});
}

std::string numbered(const char* format, std::size_t n) {
  char name[32];
  const int length = std::snprintf(name, sizeof name, format, n);
  return std::string(name, static_cast<std::size_t>(length));
}

// `records` entries: empty files, the model last.
ZipWriter empty_files_and_model(std::size_t records) {
  ZipWriter zip;
  for (std::size_t n = 0; n + 1 < records; ++n) zip.add(numbered("f%05zu.bin", n), "");
  zip.add("model.glb", minimal_glb());
  return zip;
}

std::string honest(std::size_t records) {
  ZipWriter zip = empty_files_and_model(records);
  return zip.finish(records);
}

std::string end_copies_in_comment(std::size_t records) {
  ZipWriter zip = empty_files_and_model(records);
  const std::string copies = end_record_copies(kEndCopies, records, zip.central_size(), zip.local_size(), 0);
  return zip.finish(records, copies);
}

std::string end_copies_in_record_comment(std::size_t records) {
  ZipWriter zip;
  for (std::size_t n = 0; n + 1 < records; ++n) zip.add(numbered("f%05zu.bin", n), "");
  // Each copy states the directory of the records before the last one, which ends before the
  // copy, so each reads cleanly; the real end record counts the last record too.
  const std::string model = minimal_glb();
  const std::string name = "model.glb";
  const std::size_t central_offset = zip.local_size() + 30 + name.size() + model.size();
  const std::string copies =
      end_record_copies(kEndCopies, records - 1, zip.central_size(), central_offset, kEndRecordBytes);
  zip.add(name, model, kStored, 0, 0, copies);
  return zip.finish(records);
}

// Every directory record points at the one local header at the start.
std::string shared_local_header(std::size_t records) {
  ZipWriter zip;
  zip.reserve(64, records * 52);
  zip.add("0", "");
  for (std::size_t n = 1; n < records; ++n) zip.central_record(numbered("%zx", n), kStored, 0, 0, 0, 0);
  return zip.finish(0xFFFF);  // the most a plain end record can state
}

std::string understated_count(std::size_t records, std::size_t stated) {
  ZipWriter zip;
  zip.reserve(records * 46, records * 62);
  for (std::size_t n = 0; n + 1 < records; ++n) zip.add(numbered("f%06zu.bin", n), "");
  zip.add("model.glb", minimal_glb());
  return zip.finish(stated);
}

// 899,980 bytes without runs: one full block of the largest size, a few dozen bytes compressed,
// and all of it to be undone before its first byte comes out. The headers declare a hundred times
// the compressed size, within the ratio the check allows.
std::string bzip2_block(const std::string& data) {
  std::string out(data.size() / 50 + 1024, '\0');
  auto length = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
    return {};
  }
  out.resize(length);
  return out;
}

std::string bzip2_entries(bool compressed) {
  std::string data;
  for (int n = 0; n < 449'990; ++n) data += "ab";
  const std::string block = bzip2_block(data);
  const std::uint32_t crc = crc_of(data);
  ZipWriter zip;
  for (std::size_t n = 0; n < 3999; ++n) {
    if (compressed) {
      zip.add(numbered("b%04zu.bin", n), block, kBzip2, static_cast<std::uint32_t>(block.size() * 100), crc);
    } else {
      zip.add(numbered("b%04zu.bin", n), std::string(block.size(), 'x'));
    }
  }
  zip.add("model.glb", minimal_glb());
  return zip.finish(zip.count());
}

// 400 empty files; in chains, each lies 510 one-byte folders deep (a path of exactly 1,024 bytes),
// the first two folders telling the chains apart.
std::string empty_files_beside_triangle(bool chains) {
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  ZipWriter zip;
  std::string deep;
  for (int level = 2; level < 510; ++level) deep += "d/";
  for (std::size_t n = 0; n < 400; ++n) {
    if (chains) {
      std::string name{letters[n / letters.size()], '/', letters[n % letters.size()], '/'};
      zip.add(name + deep + "file", "");
    } else {
      zip.add(numbered("f%04zu.bin", n), "");
    }
  }
  zip.add("model.glb", triangle_glb(false));
  return zip.finish(zip.count());
}

std::string only_model(const std::string& glb) {
  ZipWriter zip;
  zip.add("model.glb", glb);
  return zip.finish(1);
}

bool write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "make") {
    const fs::path folder = argv[2];
    const std::size_t filler = kArchiveBytes - 4096;
    const bool ok =
        write(folder / "plain.zip", build_zip({file_entry("tex.png", std::string(filler, 'x')),
                                               file_entry("model.glb", minimal_glb())})) &&
        write(folder / "records-in-data.zip", build_zip({file_entry("tex.png", fake_records(filler)),
                                                         file_entry("model.glb", minimal_glb())})) &&
        write(folder / "honest-4000.zip", honest(4000)) &&
        write(folder / "end-copies-in-comment.zip", end_copies_in_comment(4000)) &&
        write(folder / "honest-1000.zip", honest(1000)) &&
        write(folder / "end-copies-in-record-comment.zip", end_copies_in_record_comment(1000)) &&
        write(folder / "many-records-with-end-copies.zip", end_copies_in_comment(65'535)) &&
        write(folder / "shared-header-1m.zip", shared_local_header(1'000'000)) &&
        write(folder / "shared-header-4m.zip", shared_local_header(4'000'000)) &&
        write(folder / "understated-count.zip", understated_count(196'708, 100)) &&
        write(folder / "bzip2-blocks.zip", bzip2_entries(true)) &&
        write(folder / "stored-blocks.zip", bzip2_entries(false)) &&
        write(folder / "deep-chains.zip", empty_files_beside_triangle(true)) &&
        write(folder / "side-by-side.zip", empty_files_beside_triangle(false)) &&
        write(folder / "nul-padded-in-zip.zip", only_model(triangle_glb(true))) &&
        write(folder / "nul-padded.glb", triangle_glb(true));
    return ok ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "check") {
    // Read at its exact size, as the import holds a download.
    std::string body(fs::file_size(argv[2]), '\0');
    std::ifstream in(argv[2], std::ios::binary);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    const auto start = std::chrono::steady_clock::now();
    const auto verdict = qm::sketchfab::extract_downloaded_model(body, std::string("application/zip"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %s, %.3f s\n", argv[2], verdict ? "accepted" : verdict.error().message.c_str(), seconds);
    return 0;
  }
  std::fprintf(stderr, "usage: archive_check_bench make DIR | check FILE\n");
  return 2;
}
