#include "net/body_limit.hpp"

namespace qm::net {

Layer body_limit_layer(std::size_t max_bytes) {
  return [max_bytes](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    // Layers run outermost first, so a limit already set belongs to an outer layer; the inner one
    // is closer to the route and wins.
    req.body_limit = max_bytes;
    co_return co_await next(req);
  };
}

bool body_over_limit(const Request& req) {
  if (req.body_state != BodyState::Complete) return true;
  return req.body_limit && req.body.size() > *req.body_limit;
}

Response body_too_large_response() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Extracted<std::string_view> read_body(const Request& req) {
  if (body_over_limit(req)) return body_too_large_response();
  return std::string_view(req.body);
}

}  // namespace qm::net
