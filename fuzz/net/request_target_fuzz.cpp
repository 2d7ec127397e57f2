// Request targets and header values come from any peer: the query decoder, the path-segment
// decoder, the router's matching and the JSON content-type test must take any bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/json_body.hpp"
#include "net/query.hpp"
#include "net/router.hpp"
#include "net/sse.hpp"

namespace {

boost::asio::awaitable<qm::net::Response> ok(qm::net::Request& req) {
  co_return qm::net::Response::text(200, std::string(req.param("id")));
}

const qm::net::Router& router() {
  static const qm::net::Router r = [] {
    qm::net::Router built;
    built.get("/health", ok);
    built.get("/items/{id}", ok);
    built.route("/items/{id}/parts/{part}", {qm::net::Method::Post, qm::net::Method::Put}, ok);
    built.mount("/authoring", ok);
    return built;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const qm::net::QueryPair& p : qm::net::parse_query(text)) {
    // Decoded text is always UTF-8 (bad bytes became U+FFFD), so it decodes again unchanged
    // when it holds no '%'.
    if (p.key.find('%') == std::string::npos && !qm::net::percent_decode_segment(p.key)) __builtin_trap();
  }
  (void)qm::net::percent_decode_segment(text);
  (void)qm::net::is_json_content_type(text);
  (void)qm::net::format_sse_event({std::string(text), std::string(text)});

  qm::net::Request req;
  req.method = size % 2 ? qm::net::Method::Get : qm::net::Method::Put;
  const std::size_t q = text.find('?');
  req.path = std::string(text.substr(0, q));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, router().handle(req), boost::asio::detached);
  io.run();
  return 0;
}
