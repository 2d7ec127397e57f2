#include "json/record.hpp"

namespace qm::json {

std::string unknown_variant_message(std::string_view found, const std::vector<std::string>& names) {
  std::string out = "unknown variant `" + std::string(found) + "`, ";
  if (names.empty()) return out + "there are no variants";
  if (names.size() == 1) return out + "expected `" + names[0] + "`";
  if (names.size() == 2) return out + "expected `" + names[0] + "` or `" + names[1] + "`";
  out += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

}  // namespace qm::json
