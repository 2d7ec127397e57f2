#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/uuid.hpp"

// An accepted UUID written in either output form reads back to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uuid = qm::text::Uuid::parse(text);
  if (!uuid.has_value()) return 0;
  const auto hyphenated = qm::text::Uuid::parse(uuid->to_string());
  const auto simple = qm::text::Uuid::parse(uuid->to_simple_string());
  if (!hyphenated.has_value() || !simple.has_value() || *hyphenated != *uuid || *simple != *uuid)
    std::abort();
  return 0;
}
