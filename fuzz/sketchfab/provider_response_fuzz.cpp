#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "sketchfab/models.hpp"
#include "sketchfab/token.hpp"
#include "text/unicode.hpp"

namespace {

void require_json(const std::string& text) {
  if (!qm::json::parse(text).has_value()) std::abort();
}

}  // namespace

// Whatever the provider answers, the readers end with a value or an error, and what the service
// writes from it is well-formed JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto page = qm::sketchfab::parse_sketchfab_search_response(body)) require_json(page->to_json());
  (void)qm::sketchfab::select_download_archive_url(body);
  if (auto value = qm::json::parse(body)) {
    if (auto model = qm::sketchfab::parse_sketchfab_model(*value)) require_json(model->to_json());
  }
  // The decoder's message and the UTF-8 check agree.
  if (qm::sketchfab::utf8_decoding_error(body).has_value() == qm::text::is_valid_utf8(body)) std::abort();
  return 0;
}
