#include "sketchfab/api_error.hpp"

#include "json/writer.hpp"
#include "text/quoted.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string client_error_text(std::string_view text) {
  std::string cleaned = text::to_well_formed_utf8(text);
  std::size_t scalars = 0;
  std::size_t end = 0;
  for (; end < cleaned.size(); ++end) {
    if (is_continuation_byte(cleaned[end])) continue;
    if (scalars == kClientErrorTextLimit) break;
    ++scalars;
    if (cleaned[end] == '\r' || cleaned[end] == '\n') cleaned[end] = ' ';
  }
  cleaned.resize(end);
  return cleaned;
}

net::Response OptimizationApiError::into_response() const {
  std::string body;
  json::Writer writer(body);
  writer.begin_object();
  writer.key("error");
  writer.string(message);
  writer.end_object();
  return net::Response::json(status, std::move(body));
}

std::string OptimizationApiError::debug() const {
  return "OptimizationApiError { status: " + std::to_string(status) +
         ", message: " + text::quoted_text(message) + " }";
}

OptimizationApiError make_optimization_request_error(std::string_view text) {
  return {422, client_error_text(text)};
}

net::Response loopback_refusal() {
  return OptimizationApiError{403, std::string(kLoopbackAccessIsRequired)}.into_response();
}

}  // namespace qm::sketchfab
