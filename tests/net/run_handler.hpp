#pragma once
// Runs a handler or router to completion on a private io_context, for tests that call them
// directly without sockets.

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/router.hpp"

namespace qm::net::test {

inline Response run_handler(const Handler& handler, Request& req) {
  boost::asio::io_context io;
  std::optional<Response> out;
  boost::asio::co_spawn(io, handler(req), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

inline Response run_router(const Router& router, Request& req) {
  return run_handler([&router](Request& r) { return router.handle(r); }, req);
}

inline Request make_request(Method method, std::string target) {
  Request req;
  req.method = method;
  req.target = target;
  const std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  return req;
}

}  // namespace qm::net::test
