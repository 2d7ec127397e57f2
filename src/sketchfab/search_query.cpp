#include "sketchfab/search_query.hpp"

#include <set>
#include <utility>

#include "net/query.hpp"

namespace qm::sketchfab {

namespace {

using Refusal = Unexpected<std::string>;

std::optional<std::string> read_flag(const std::string& key, const std::string& value,
                                     std::optional<bool>& out) {
  if (value == "true") {
    out = true;
  } else if (value == "false") {
    out = false;
  } else {
    return key + ": provided string was not `true` or `false`";
  }
  return std::nullopt;
}

std::optional<std::string> read_count(const std::string& key, const std::string& value,
                                      std::optional<std::uint64_t>& out) {
  if (value.empty()) return key + ": cannot parse integer from empty string";
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return key + ": invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return key + ": number too large to fit in target type";
    number = number * 10 + digit;
  }
  out = number;
  return std::nullopt;
}

}  // namespace

Expected<SketchfabSearchQuery, std::string> parse_search_query(std::string_view raw_query) {
  SketchfabSearchQuery query;
  bool has_q = false;
  std::set<std::string> seen;
  for (net::QueryPair& pair : net::parse_query(raw_query)) {
    const std::string& key = pair.key;
    const bool known = key == "q" || key == "downloadable" || key == "animated" || key == "staffpicked" ||
                       key == "min_face_count" || key == "max_face_count" || key == "license" ||
                       key == "sort_by" || key == "cursor";
    if (!known) continue;
    if (!seen.insert(key).second) return Refusal{"duplicate field `" + key + "`"};
    std::optional<std::string> fault;
    if (key == "q") {
      query.q = std::move(pair.value);
      has_q = true;
    } else if (key == "downloadable") {
      fault = read_flag(key, pair.value, query.downloadable);
    } else if (key == "animated") {
      fault = read_flag(key, pair.value, query.animated);
    } else if (key == "staffpicked") {
      fault = read_flag(key, pair.value, query.staffpicked);
    } else if (key == "min_face_count") {
      fault = read_count(key, pair.value, query.min_face_count);
    } else if (key == "max_face_count") {
      fault = read_count(key, pair.value, query.max_face_count);
    } else if (key == "license") {
      query.license = std::move(pair.value);
    } else if (key == "sort_by") {
      query.sort_by = std::move(pair.value);
    } else {
      query.cursor = std::move(pair.value);
    }
    if (fault) return Refusal{std::move(*fault)};
  }
  if (!has_q) return Refusal{"missing field `q`"};
  return query;
}

}  // namespace qm::sketchfab
