// Reads arbitrary bytes as a stored mapping set and as a draft-save request body. Whatever reads
// must read back to the same records from each of its written forms (record text, pretty text and
// the sorted JSON value), since a saved document is checked against its values on every load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "domain/button_mapping.hpp"
#include "domain/button_mapping_output.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace {

using qm::domain::ButtonMapping;
using qm::domain::MappingSet;
namespace json = qm::json;

void check_list_forms(const std::vector<ButtonMapping>& list) {
  for (const std::string& text : {qm::domain::mapping_list_response_body(list), json::to_pretty(list)}) {
    auto again = json::from_text<std::vector<ButtonMapping>>(text, json::kDocumentReadOptions);
    if (!again || *again != list) std::abort();
  }
  json::Object view;
  qm::domain::add_mapping_list_member(view, "draft", list);
  auto from_value = json::from_text<std::vector<ButtonMapping>>(json::write_compact(*view.find("draft")),
                                                                json::kDocumentReadOptions);
  if (!from_value || *from_value != list) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto set = json::from_text<MappingSet>(text, json::kDocumentReadOptions)) {
    auto again = json::from_text<MappingSet>(json::to_compact(*set), json::kDocumentReadOptions);
    if (!again || *again != *set) std::abort();
    check_list_forms(set->draft);
    check_list_forms(set->published);
  }

  if (auto list = qm::domain::read_mapping_list_request_body(text)) {
    check_list_forms(*list);
  } else {
    // A failure always says something.
    if (list.error().display_with_path().empty()) std::abort();
  }
  return 0;
}
