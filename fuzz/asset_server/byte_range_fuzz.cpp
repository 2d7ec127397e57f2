// The range header against any file length: a taken range always lies inside the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "asset_server/byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes give the file length, the rest is the header value.
  std::uint64_t length = 0;
  if (size >= sizeof length) {
    std::memcpy(&length, data, sizeof length);
    data += sizeof length;
    size -= sizeof length;
  }
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto range = qm::asset_server::parse_byte_range(header, length);
  if (range && (range->first > range->last || range->last >= length)) std::abort();
  return 0;
}
