#pragma once
// What routes and layers are: coroutines from a request to a response. The request lives in the
// session until the response is written, so handlers may take it by reference across suspensions.
//
//   Handler health = [](Request&) -> boost::asio::awaitable<Response> {
//     co_return Response::json(200, R"({"ok":true})");
//   };
//   Layer stamp = [](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
//     Response r = co_await next(req);
//     r.headers.set("x-request-id", fresh_id());
//     co_return r;
//   };

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "net/request.hpp"
#include "net/response.hpp"

namespace qm::net {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Next = Handler;
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

}  // namespace qm::net
