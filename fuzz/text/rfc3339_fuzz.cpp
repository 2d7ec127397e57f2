#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/rfc3339.hpp"

// Whatever is accepted is written back in the Z form, which must read back to the same instant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto time = qm::text::parse_rfc3339(text);
  if (!time.has_value()) return 0;
  for (const auto suffix : {qm::text::UtcSuffix::Z, qm::text::UtcSuffix::ZeroOffset}) {
    const auto again = qm::text::parse_rfc3339(qm::text::format_rfc3339(*time, suffix));
    if (!again.has_value() || *again != *time) std::abort();
  }
  return 0;
}
