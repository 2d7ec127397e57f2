#pragma once
// The names mkstemp(3) gives a temporary file beside its target: "<target>.XXXXXX" with the six X
// replaced by letters or digits. Writers that use it build the template and match what a crash
// left from here.
//
//   std::string pattern = platform::mkstemp_template(target.string());   // then ::mkstemp(pattern.data())
//   platform::is_mkstemp_name_of(name, "attribution.json");

#include <algorithm>
#include <string>
#include <string_view>

namespace qm::platform {

inline std::string mkstemp_template(std::string_view target) { return std::string(target) + ".XXXXXX"; }

inline bool is_mkstemp_name_of(std::string_view name, std::string_view target_name) {
  constexpr std::size_t kSuffix = 6;
  if (name.size() != target_name.size() + 1 + kSuffix || !name.starts_with(target_name) ||
      name[target_name.size()] != '.')
    return false;
  name.remove_prefix(target_name.size() + 1);
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace qm::platform
