#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/http_url.hpp"

// Parsing a URL's own serialisation gives that serialisation again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = qm::text::parse_http_url(text);
  if (!url.has_value()) return 0;
  const std::string href = url->href();
  const auto again = qm::text::parse_http_url(href);
  if (!again.has_value() || again->href() != href) std::abort();
  return 0;
}
