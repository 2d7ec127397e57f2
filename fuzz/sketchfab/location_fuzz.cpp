#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sketchfab/api_error.hpp"
#include "sketchfab/provider_url.hpp"
#include "sketchfab/search_query.hpp"
#include "text/http_url.hpp"
#include "text/unicode.hpp"

// A redirect's Location resolves to a URL whose serialisation parses back to itself; a search
// query string and an error text from anywhere are handled without fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = qm::text::resolve_http_url(qm::sketchfab::api_base_url(), text)) {
    const std::string href = url->href();
    const auto again = qm::text::parse_http_url(href);
    if (!again.has_value() || again->href() != href) std::abort();
    (void)qm::sketchfab::check_provider_url_trust(*url);
  }
  (void)qm::sketchfab::parse_search_query(text);
  const std::string cleaned = qm::sketchfab::client_error_text(text);
  if (!qm::text::is_valid_utf8(cleaned) || cleaned.find_first_of("\r\n") != std::string::npos) std::abort();
  return 0;
}
