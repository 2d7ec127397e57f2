#include "http/api_error.hpp"

#include <utility>

#include "json/writer.hpp"
#include "text/quoted.hpp"

namespace qm::http {

net::Response ApiError::into_response() && {
  std::string body;
  json::Writer writer(body);
  writer.begin_object();
  writer.key("error");
  writer.string(message);
  writer.end_object();
  return net::Response::json(status, std::move(body));
}

std::string ApiError::debug() const {
  return "ApiError { status: " + std::to_string(status) + ", message: " + text::quoted_text(message) + " }";
}

}  // namespace qm::http
