// A server with one trivial GET route, for measuring the request rate of the server core with
// wrk. Prints the bound port on its first line and runs until SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "net/router.hpp"
#include "net/server.hpp"

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());

  boost::asio::io_context io(threads);
  qm::net::Router router;
  router.get("/hello", [](qm::net::Request&) -> boost::asio::awaitable<qm::net::Response> {
    co_return qm::net::Response::text(200, "hello\n");
  });
  qm::net::BindResult bound = qm::net::Listener::bind(io, "127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error.message().c_str());
    return 1;
  }
  std::printf("%u\n", bound.listener->local_port());
  std::fflush(stdout);
  auto server = std::make_shared<qm::net::Server>(io, std::move(bound.listener),
                                                  std::make_shared<const qm::net::Router>(std::move(router)));
  server->start();
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server->stop_accepting();
    server->shutdown();
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
