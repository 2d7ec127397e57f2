#pragma once
// Reading a JSON request body into a record, with the refusals clients see (plain text):
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: <reader message>"
//   422 "Failed to deserialize the JSON body into the target type: <path>: <reader message>"
//
//   Extracted<RoomFrameTransform> body = extract_json<RoomFrameTransform>(req);
//   if (!body) co_return std::move(body).rejection();

#include <optional>
#include <string_view>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "net/extracted.hpp"
#include "net/request.hpp"

namespace qm::net {

// application/json or application/<anything>+json, letter case ignored, parameters allowed.
bool is_json_content_type(std::string_view value);

// 415 or 413 when the body cannot be read as JSON at all; none when it can.
std::optional<Response> json_body_precheck(const Request& req);
Response json_syntax_rejection(const json::Error& error);
Response json_data_rejection(const json::Error& error);

// A free-form value (any well-formed JSON).
Extracted<json::Value> extract_json_value(const Request& req);

template <class T>
Extracted<T> extract_json(const Request& req) {
  if (std::optional<Response> refused = json_body_precheck(req)) return std::move(*refused);
  // Syntax first, so that a malformed body is a 400 even where the record would also fail.
  json::Result<json::Value> parsed = json::parse(req.body, json::kRequestBodyReadOptions);
  if (!parsed) return json_syntax_rejection(parsed.error());
  json::Result<T> record = json::from_text<T>(req.body, json::kRequestBodyReadOptions);
  if (!record) return json_data_rejection(record.error());
  return std::move(*record);
}

}  // namespace qm::net
