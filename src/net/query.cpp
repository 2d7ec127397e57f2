#include "net/query.hpp"

#include "text/percent_decoding.hpp"
#include "text/unicode.hpp"

namespace qm::net {

std::vector<QueryPair> parse_query(std::string_view query) {
  std::vector<QueryPair> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.push_back({text::to_well_formed_utf8(text::percent_decode(key, true)),
                   text::to_well_formed_utf8(text::percent_decode(value, true))});
  }
  return out;
}

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string decoded = text::percent_decode(segment);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

Response query_rejection(std::string_view description) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(description));
}

Extracted<std::string> path_param(const Request& req, std::string_view name) {
  if (req.params_invalid) {
    return Response::text(400, "Invalid URL: a path segment is not valid UTF-8 after percent-decoding");
  }
  return std::string(req.param(name));
}

}  // namespace qm::net
