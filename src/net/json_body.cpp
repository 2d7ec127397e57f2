#include "net/json_body.hpp"

#include "net/body_limit.hpp"

namespace qm::net {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_json_content_type(std::string_view value) {
  std::string_view media = trim(value.substr(0, value.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Response> json_body_precheck(const Request& req) {
  const std::string* type = req.headers.find("content-type");
  if (type == nullptr || !is_json_content_type(*type)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  if (body_over_limit(req)) return body_too_large_response();
  return std::nullopt;
}

Response json_syntax_rejection(const json::Error& error) {
  return Response::text(400, "Failed to parse the request body as JSON: " + error.display());
}

Response json_data_rejection(const json::Error& error) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.display_with_path());
}

Extracted<json::Value> extract_json_value(const Request& req) {
  if (std::optional<Response> refused = json_body_precheck(req)) return std::move(*refused);
  json::Result<json::Value> parsed = json::parse(req.body, json::kRequestBodyReadOptions);
  if (!parsed) return json_syntax_rejection(parsed.error());
  return std::move(*parsed);
}

}  // namespace qm::net
