#pragma once
// Query strings and path segments.
//
//   for (const QueryPair& p : parse_query(req.query)) ...      // form decoding: '+' is a space
//   if (missing) co_return query_rejection("missing field `q`");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/extracted.hpp"
#include "net/request.hpp"

namespace qm::net {

struct QueryPair {
  std::string key;
  std::string value;
};

// Splits at '&' and the first '=', form-decodes both sides ('+' is a space; a '%' not followed by
// two hexadecimal digits stays as it is; bytes that are not UTF-8 become U+FFFD). Empty pieces are
// skipped. Never fails.
std::vector<QueryPair> parse_query(std::string_view query);

// Percent-decodes a path segment ('+' stays '+'); none when the result is not valid UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// 400 "Failed to deserialize query string: <description>" as plain text.
Response query_rejection(std::string_view description);

// The decoded path parameter, or 400 "Invalid URL: …" (plain text) when a matched segment did not
// decode to UTF-8.
Extracted<std::string> path_param(const Request& req, std::string_view name);

}  // namespace qm::net
