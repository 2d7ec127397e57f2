// The server core for run.sh's slow-peer attacks. Every peer but 127.0.0.1 counts as remote here,
// so that loopback addresses can play hosts on the LAN; the connection cap is the server's own (a
// quarter of the descriptor limit). Prints the bound port on its first line and runs until SIGINT
// or SIGTERM.
//   slow_head_server [threads] [authoring|asset|mapped]
// authoring: GET /health, POST /save and POST /v1/input, on 127.0.0.1.
// asset: as the asset listener is run (no request bodies, event loops), GET /health and a 20 MB
//   GET /asset.glb, on 127.0.0.1.
// mapped: authoring, on an IPv6 socket that takes IPv4 peers as ::ffff:127.0.0.x, so that
//   loopback addresses play IPv6 hosts of one /64.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "http_server/serve.hpp"
#include "net/process_limits.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/server_state.hpp"

namespace {

namespace asio = boost::asio;
namespace net = qm::net;

bool local_peer(const net::PeerAddress& peer) {
  const std::string ip = peer.ip_text();
  return ip == "127.0.0.1" || ip == "::ffff:127.0.0.1";
}

// Servers whose seam says only whether a peer counts, and those whose seam also names the address
// it counts as, build alike, so that the same attacks measure both.
template <class Options>
void count_all_but_first_loopback_as_remote(Options& options) {
  if constexpr (requires { options.counts_as_remote; }) {
    using Seam = decltype(options.counts_as_remote);
    if constexpr (std::is_same_v<typename Seam::result_type, bool>) {
      options.counts_as_remote = [](const net::PeerAddress& peer) { return !local_peer(peer); };
    } else {
      options.counts_as_remote = [](const net::PeerAddress& peer) -> std::optional<net::PeerAddress> {
        if (local_peer(peer)) return std::nullopt;
        return peer;
      };
    }
  }
}

std::unique_ptr<net::Listener> bind_listener(asio::io_context& io, bool mapped) {
  if (!mapped) {
    net::BindResult bound = net::Listener::bind(io, "127.0.0.1", 0);
    if (!bound) std::fprintf(stderr, "bind failed: %s\n", bound.error.message().c_str());
    return std::move(bound.listener);
  }
  // The service's own IPv6 listeners take IPv6 peers only; this one is for the bench alone.
  auto impl = std::make_unique<net::Listener::Impl>(io);
  auto& acceptor = impl->acceptor;
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "bind failed: %s\n", ec.message().c_str());
    return nullptr;
  }
  return std::make_unique<net::Listener>(std::move(impl));
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  const std::string_view mode = argc > 2 ? argv[2] : "authoring";
  net::raise_open_file_limit();

  asio::io_context io(threads);
  net::Router router;
  router.get("/health", [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json(200, R"({"status":"ok"})");
  });
  net::ServerOptions options;
  count_all_but_first_loopback_as_remote(options);
  std::filesystem::path asset;
  if (mode == "asset") {
    asset =
        std::filesystem::temp_directory_path() / ("slow_head_server_" + std::to_string(::getpid()) + ".glb");
    { std::ofstream(asset).put('g'); }
    std::filesystem::resize_file(asset, 20'000'000);
    router.get("/asset.glb", [asset](net::Request&) -> asio::awaitable<net::Response> {
      co_return net::Response::file_region(asset, 0, 20'000'000, "model/gltf-binary");
    });
    options.provide_peer_address = false;
    options.read_request_bodies = false;
    options.event_loops = static_cast<unsigned>(threads);
  } else {
    router.post("/save", [](net::Request& req) -> asio::awaitable<net::Response> {
      co_return net::Response::json(200, "{\"bytes\":" + std::to_string(req.body.size()) + "}");
    });
    router.post("/v1/input", [](net::Request&) -> asio::awaitable<net::Response> {
      co_return net::Response::json(202, R"({"accepted":true})");
    });
  }

  std::unique_ptr<net::Listener> listener = bind_listener(io, mode == "mapped");
  if (!listener) return 1;
  const int status =
      qm::bench::serve_until_signal(io, std::move(listener), std::move(router), threads, options);
  if (!asset.empty()) std::filesystem::remove(asset);
  return status;
}
