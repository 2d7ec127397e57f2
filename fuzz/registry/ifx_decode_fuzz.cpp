// Decoding never fails but for its three reasons, and what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/ifx_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = qm::registry::decode_ifx_text(bytes);
  if (decoded && qm::registry::encode_ifx_text(decoded->text, decoded->encoding) != bytes) __builtin_trap();
  // Encoding accepts any text, valid UTF-8 or not.
  (void)qm::registry::encode_utf16_bytes(bytes, size % 2 == 0, true);
  return 0;
}
