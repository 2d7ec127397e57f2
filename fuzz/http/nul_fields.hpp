#pragma once
// The fuzz targets of this folder feed several header values at once, separated by NUL bytes
// (a NUL cannot occur in a header value, so no field is lost to the separator).

#include <cstddef>
#include <string_view>
#include <vector>

namespace qm::fuzz {

// At most `most` fields; the last keeps the rest of the input, NUL bytes and all.
inline std::vector<std::string_view> nul_fields(std::string_view input, std::size_t most) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < most) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    fields.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  fields.push_back(input);
  return fields;
}

}  // namespace qm::fuzz
