// The asset router on a loopback port, for measuring file throughput with wrk. Arguments: the
// player asset root, the port (0 picks one) and the thread count. Prints the bound port on its
// first line and runs until SIGINT or SIGTERM.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "asset_server/asset_router.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: asset_server_bench <player-asset-root> [port] [threads]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  const int threads = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());

  qm::host::AssetServerConfig config;
  config.player_asset_root = argv[1];
  auto router = qm::asset_server::build_asset_router(config);
  if (!router) {
    std::fprintf(stderr, "Error: %s\n", router.error().c_str());
    return 1;
  }
  boost::asio::io_context io(threads);
  qm::net::BindResult bound = qm::net::Listener::bind(io, "127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error.message().c_str());
    return 1;
  }
  std::printf("%u\n", bound.listener->local_port());
  std::fflush(stdout);
  qm::net::ServerOptions options;
  options.provide_peer_address = false;
  auto server = std::make_shared<qm::net::Server>(io, std::move(bound.listener), *router, options);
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
