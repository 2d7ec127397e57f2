// The server core with a /health route, for run.sh's slow-head attack. Every peer but 127.0.0.1
// counts as remote here, so that loopback addresses can play hosts on the LAN; the connection cap
// is the server's own (a quarter of the descriptor limit). Prints the bound port on its first line
// and runs until SIGINT or SIGTERM.
//   slow_head_server [threads]

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "net/process_limits.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace {

// A server core without the per-peer share builds too, so the same attack measures it.
template <class Options>
void count_all_but_first_loopback_as_remote(Options& options) {
  if constexpr (requires { options.counts_as_remote; }) {
    options.counts_as_remote = [](const qm::net::PeerAddress& peer) { return peer.ip_text() != "127.0.0.1"; };
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  qm::net::raise_open_file_limit();

  boost::asio::io_context io(threads);
  qm::net::Router router;
  router.get("/health", [](qm::net::Request&) -> boost::asio::awaitable<qm::net::Response> {
    co_return qm::net::Response::json(200, R"({"status":"ok"})");
  });
  qm::net::BindResult bound = qm::net::Listener::bind(io, "127.0.0.1", 0);
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error.message().c_str());
    return 1;
  }
  std::printf("%u\n", bound.listener->local_port());
  std::fflush(stdout);
  qm::net::ServerOptions options;
  count_all_but_first_loopback_as_remote(options);
  auto server = std::make_shared<qm::net::Server>(
      io, std::move(bound.listener), std::make_shared<const qm::net::Router>(std::move(router)), options);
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
