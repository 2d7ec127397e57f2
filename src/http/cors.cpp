#include "http/cors.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qm::http {

net::Layer cors_layer(AllowedOrigins origins) {
  return [origins = std::move(origins)](net::Request& req,
                                        const net::Next& next) -> boost::asio::awaitable<net::Response> {
    // Copied: the request's headers are not ours to rely on once inner layers have run.
    std::optional<std::string> echoed;
    if (const std::string* origin = req.headers.find("origin");
        origin != nullptr && origins.contains(*origin)) {
      echoed = *origin;
    }
    if (req.method == net::Method::Options) {
      net::Response answer = net::Response::empty(200);
      if (echoed) answer.headers.set("access-control-allow-origin", *echoed);
      answer.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
      answer.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
      answer.headers.set("vary", std::string(kCorsVary));
      co_return answer;
    }
    net::Response answer = co_await next(req);
    answer.headers.add("vary", std::string(kCorsVary));
    if (echoed) answer.headers.set("access-control-allow-origin", std::move(*echoed));
    co_return answer;
  };
}

}  // namespace qm::http
