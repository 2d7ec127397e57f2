#pragma once
// Runs a bench server until SIGINT or SIGTERM: prints the bound port on its first line, serves
// the router on `threads` threads, then stops accepting and closes what is open.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "net/router.hpp"
#include "net/server.hpp"

namespace qm::bench {

// Serves on a listener already bound.
inline int serve_until_signal(boost::asio::io_context& io, std::unique_ptr<net::Listener> listener,
                              net::Router router, int threads, net::ServerOptions options = {}) {
  std::printf("%u\n", listener->local_port());
  std::fflush(stdout);
  auto server = std::make_shared<net::Server>(
      io, std::move(listener), std::make_shared<const net::Router>(std::move(router)), options);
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

inline int serve_until_signal(boost::asio::io_context& io, std::uint16_t port, net::Router router,
                              int threads, net::ServerOptions options = {}) {
  net::BindResult bound = net::Listener::bind(io, "127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error.message().c_str());
    return 1;
  }
  return serve_until_signal(io, std::move(bound.listener), std::move(router), threads, options);
}

}  // namespace qm::bench
