#pragma once
// A hash for text-keyed unordered maps that also takes a string_view, so a lookup by a view of
// the key needs no std::string made for it:
//
//   std::unordered_map<std::string, Entry, text::TextHash, std::equal_to<>> by_id;
//   by_id.find(std::string_view(id));

#include <cstddef>
#include <functional>
#include <string_view>

namespace qm::text {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace qm::text
