// The server core with a /health route, for run.sh's slow-head attack. Every peer but 127.0.0.1
// counts as remote here, so that loopback addresses can play hosts on the LAN; the connection cap
// is the server's own (a quarter of the descriptor limit). Prints the bound port on its first line
// and runs until SIGINT or SIGTERM.
//   slow_head_server [threads]

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "http_server/serve.hpp"
#include "net/process_limits.hpp"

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
  qm::net::ServerOptions options;
  count_all_but_first_loopback_as_remote(options);
  return qm::bench::serve_until_signal(io, 0, std::move(router), threads, options);
}
