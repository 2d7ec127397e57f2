// The server core for run.sh's slow-peer attacks. Every peer but 127.0.0.1 counts as remote here,
// so that loopback addresses can play hosts on the LAN; the connection cap is the server's own (a
// quarter of the descriptor limit). Prints the bound port on its first line (both: the asset port,
// then the authoring port on the second) and runs until SIGINT or SIGTERM.
//   slow_head_server [threads] [authoring|asset|mapped|both]
// authoring: GET /health, POST /save, POST /api/autosave, POST /v1/input and an 8 MiB GET /file.bin,
//   on 127.0.0.1.
// asset: as the asset listener is run (no request bodies, event loops), GET /health and a 20 MB
//   GET /asset.glb, on 127.0.0.1.
// mapped: authoring, on an IPv6 socket that takes IPv4 peers as ::ffff:127.0.0.x, so that
//   loopback addresses play IPv6 hosts of one /64.
// both: the two listeners of the service in one process, each with its own cap, as the service
//   runs them: authoring (as above, and an event stream at GET /events) and assets (GET /health,
//   a 32 KB GET /small.glb and a 50 MB GET /asset.glb).

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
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
#include "net/sse.hpp"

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

// A file of `bytes` zeros (sparse), removed with the object.
struct ScratchFile {
  ScratchFile(const std::string& name, std::uintmax_t bytes)
      : path(std::filesystem::temp_directory_path() /
             ("slow_head_server_" + std::to_string(::getpid()) + "_" + name)),
        size(bytes) {
    { std::ofstream(path).put('g'); }
    std::filesystem::resize_file(path, bytes);
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  std::filesystem::path path;
  std::uintmax_t size;
};

void serve_file(net::Router& router, std::string_view route, const ScratchFile& file) {
  router.get(route, [path = file.path, size = file.size](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::file_region(path, 0, size, "model/gltf-binary");
  });
}

net::Router base_router() {
  net::Router router;
  router.get("/health", [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json(200, R"({"status":"ok"})");
  });
  return router;
}

void add_authoring_routes(net::Router& router) {
  // The body is taken whole, as the service's saves are, and its size told back.
  const auto take_body = [](net::Request& req) -> asio::awaitable<net::Response> {
    co_return net::Response::json(200, "{\"bytes\":" + std::to_string(req.body.size()) + "}");
  };
  router.post("/save", take_body);
  router.post("/api/autosave", take_body);
  router.post("/v1/input", [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json(202, R"({"accepted":true})");
  });
}

// As the asset listener is run: no request bodies, event loops of its own.
void use_asset_options(net::ServerOptions& options, int threads) {
  options.provide_peer_address = false;
  options.read_request_bodies = false;
  options.event_loops = static_cast<unsigned>(threads);
}

// An event stream with nothing to tell: a keep-alive frame each second, so that a client sees it
// alive, until the client goes.
asio::awaitable<net::SseNext> wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  co_return net::SseNext::timeout();
}

// Both listeners in one process, each with its own server and cap, as the service runs them.
int serve_both(int threads) {
  const ScratchFile small("small.glb", 32 * 1024);
  const ScratchFile big("asset.glb", 50'000'000);
  asio::io_context io(threads);

  net::Router authoring_router = base_router();
  add_authoring_routes(authoring_router);
  authoring_router.get("/events", [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::event_stream_response(wait_until, std::chrono::seconds(1));
  });
  net::ServerOptions authoring_options;
  count_all_but_first_loopback_as_remote(authoring_options);

  net::Router asset_router = base_router();
  serve_file(asset_router, "/small.glb", small);
  serve_file(asset_router, "/asset.glb", big);
  net::ServerOptions asset_options;
  count_all_but_first_loopback_as_remote(asset_options);
  use_asset_options(asset_options, threads);

  std::unique_ptr<net::Listener> authoring_listener = bind_listener(io, false);
  std::unique_ptr<net::Listener> asset_listener = bind_listener(io, false);
  if (!authoring_listener || !asset_listener) return 1;
  std::printf("%u\n", asset_listener->local_port());
  // Serves on the shared io_context, its sessions on loops of its own, until it ends with this
  // frame, after the authoring server has stopped.
  auto asset = std::make_shared<net::Server>(io, std::move(asset_listener),
                                             std::make_shared<const net::Router>(std::move(asset_router)),
                                             asset_options);
  asset->start();
  return qm::bench::serve_until_signal(io, std::move(authoring_listener), std::move(authoring_router),
                                       threads, authoring_options);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  const std::string_view mode = argc > 2 ? argv[2] : "authoring";
  net::raise_open_file_limit();
  if (mode == "both") return serve_both(threads);

  asio::io_context io(threads);
  net::Router router = base_router();
  net::ServerOptions options;
  count_all_but_first_loopback_as_remote(options);
  std::optional<ScratchFile> file;  // served as /asset.glb or /file.bin
  if (mode == "asset") {
    file.emplace("asset.glb", 20'000'000);
    serve_file(router, "/asset.glb", *file);
    use_asset_options(options, threads);
  } else {
    add_authoring_routes(router);
    file.emplace("file.bin", 8 * 1024 * 1024);
    serve_file(router, "/file.bin", *file);
  }

  std::unique_ptr<net::Listener> listener = bind_listener(io, mode == "mapped");
  if (!listener) return 1;
  return qm::bench::serve_until_signal(io, std::move(listener), std::move(router), threads, options);
}
