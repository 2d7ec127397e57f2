// A server with one trivial GET route, for measuring the request rate of the server core with
// wrk. Prints the bound port on its first line and runs until SIGINT or SIGTERM.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "http_server/serve.hpp"

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());

  boost::asio::io_context io(threads);
  qm::net::Router router;
  router.get("/hello", [](qm::net::Request&) -> boost::asio::awaitable<qm::net::Response> {
    co_return qm::net::Response::text(200, "hello\n");
  });
  return qm::bench::serve_until_signal(io, port, std::move(router), threads);
}
