#include "sketchfab/zip_inflate.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qm::sketchfab {

namespace {

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kBzip2 = 12;

constexpr const char* kCorrupt = "Compressed data invalid";

}  // namespace

bool is_inflatable_method(std::uint16_t method) {
  return method == kStored || method == kDeflate || method == kBzip2;
}

struct EntryInflater::Stream {
  std::uint16_t method = kStored;
  std::string_view input;  // what the library has not been handed yet
  bool ended = false;
  bool open = false;
  z_stream zlib{};
  bz_stream bzip2{};

  // Both libraries count their input in unsigned int: a larger entry is handed over in parts.
  template <class Count>
  void hand_over(const char*& next, Count& available) {
    if (available != 0 || input.empty()) return;
    const std::size_t part = std::min<std::size_t>(input.size(), UINT_MAX);
    next = input.data();
    available = static_cast<Count>(part);
    input.remove_prefix(part);
  }
};

EntryInflater::EntryInflater(std::uint16_t method, std::string_view stored)
    : stream_(std::make_unique<Stream>()) {
  Stream& s = *stream_;
  s.method = method;
  s.input = stored;
  if (method == kDeflate) s.open = inflateInit2(&s.zlib, -MAX_WBITS) == Z_OK;
  if (method == kBzip2) s.open = BZ2_bzDecompressInit(&s.bzip2, 0, 0) == BZ_OK;
}

EntryInflater::~EntryInflater() {
  if (!stream_->open) return;
  if (stream_->method == kDeflate) inflateEnd(&stream_->zlib);
  if (stream_->method == kBzip2) BZ2_bzDecompressEnd(&stream_->bzip2);
}

Expected<std::size_t, std::string> EntryInflater::read(std::span<char> out) {
  Stream& s = *stream_;
  if (s.ended || out.empty()) return std::size_t{0};
  if (s.method == kStored) {
    const std::size_t count = std::min(out.size(), s.input.size());
    std::memcpy(out.data(), s.input.data(), count);
    s.input.remove_prefix(count);
    s.ended = s.input.empty();
    return count;
  }
  if (!s.open) return Unexpected(std::string("Malloc failure"));
  // Data past the end of the compressed stream, within the declared compressed size, is ignored,
  // as a reader that stops at the stream's end would.
  if (s.method == kDeflate) {
    z_stream& z = s.zlib;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    const uInt wanted = z.avail_out;
    while (z.avail_out > 0) {
      const char* next = reinterpret_cast<const char*>(z.next_in);
      s.hand_over(next, z.avail_in);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        s.ended = true;
        break;
      }
      if (status == Z_MEM_ERROR) return Unexpected(std::string("Malloc failure"));
      // Z_BUF_ERROR here means no progress with all input handed over: the stream stops short.
      if (status != Z_OK) return Unexpected(std::string(kCorrupt));
    }
    return static_cast<std::size_t>(wanted - z.avail_out);
  }
  bz_stream& b = s.bzip2;
  b.next_out = out.data();
  b.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT_MAX));
  const unsigned wanted = b.avail_out;
  while (b.avail_out > 0) {
    const char* next = b.next_in;
    s.hand_over(next, b.avail_in);
    b.next_in = const_cast<char*>(next);
    const bool input_left = b.avail_in > 0;
    const unsigned before = b.avail_out;
    const int status = BZ2_bzDecompress(&b);
    if (status == BZ_STREAM_END) {
      s.ended = true;
      break;
    }
    if (status == BZ_MEM_ERROR) return Unexpected(std::string("Malloc failure"));
    if (status != BZ_OK) return Unexpected(std::string(kCorrupt));
    // No progress with all input handed over: the stream stops short of its end.
    if (!input_left && b.avail_out == before) return Unexpected(std::string(kCorrupt));
  }
  return static_cast<std::size_t>(wanted - b.avail_out);
}

}  // namespace qm::sketchfab
