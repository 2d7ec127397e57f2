#include "http/request_id.hpp"

#include "text/uuid.hpp"

namespace qm::http {

net::Layer request_id_layer() {
  return [](net::Request& req, const net::Next& next) -> boost::asio::awaitable<net::Response> {
    // Drawn before the inner layers run: a failing random source then ends this request alone
    // (the server answers 500) before any handler has acted on it.
    const std::string id = text::Uuid::random_v4().to_string();
    net::Response answer = co_await next(req);
    answer.headers.set("x-request-id", id);
    co_return answer;
  };
}

}  // namespace qm::http
