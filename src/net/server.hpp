#pragma once
// HTTP/1.1 server on one bound listener, run on a shared io_context (one thread per core runs
// it), or with its connections handed in turn to event loops of its own (one thread each). Each
// connection is a session coroutine that reads a request, hands it to the router and writes the
// answer, with keep-alive and pipelining.
//
//   asio::io_context io;
//   net::BindResult bound = net::Listener::bind(io, "127.0.0.1", 0);
//   if (!bound) return bound.error;                  // AddrInUse etc. as std::error_code
//   auto server = std::make_shared<net::Server>(io, std::move(bound.listener), router, options);
//   server->start([](std::error_code ec) { /* accepting ended */ });
//   ...
//   server->stop_accepting();   // listener closed; accepted connections live on
//   server->shutdown();         // in-flight answers finish, then close; idle connections close

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "net/peer_address.hpp"

namespace boost::asio {
class io_context;
}

namespace qm::net {

class Router;
struct BindResult;

struct ServerOptions {
  // A request's header must arrive whole within this time of its first byte.
  std::chrono::milliseconds header_timeout{10'000};
  // A keep-alive connection with no request started is closed after this time.
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading a request body, and writing any one piece of an answer, must finish within this.
  std::chrono::milliseconds io_timeout{60'000};
  // Largest request header; a larger one is answered 431 and the connection closed.
  std::size_t max_header_bytes = 16 * 1024;
  // Hard cap of a buffered body. Above it the request is still routed with BodyState::TooLarge
  // (body readers answer 413) and the connection closes after the answer. Keep it at least the
  // largest body limit of any route.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // Whether handlers get Request::peer.
  bool provide_peer_address = true;
  // Whether request bodies are read at all. A server none of whose answers uses a body routes the
  // request with BodyState::Unread, reads none of it, and closes the connection after the answer.
  bool read_request_bodies = true;
  // Bytes that request bodies may hold across all connections at once: each body is charged what
  // its buffer holds as its bytes arrive. One remote address, and one IPv6 /64 as a whole, holds at
  // most an eighth; a quarter is kept for peers not counted as remote, which have no eighth; a
  // sixteenth for small bodies (announced at most 64 KiB, or chunked while at most 64 KiB arrived).
  // A body that would pass its share is answered 503 and the connection closes; so is a request
  // expecting 100 Continue whose announced length does not fit its peer's share at that moment.
  std::size_t max_body_bytes_in_flight = 32 * 1024 * 1024;
  // Open connections; 0 takes a quarter of the process's descriptor limit when the server is
  // made. A newcomer that finds no place is promised the place of one connection, the first found:
  // the one that has waited longest for a request head, if 1 s or more (since its start, or since
  // its last answer); else the slowest body or answer that has run at least 5 s at under 8 KiB/s on
  // average; else the one that has waited longest for a head however briefly, one between requests
  // before a fresh one; else it is refused at once. A remote newcomer takes those last two only of a
  // remote address holding at least two places more than its own. A connection in its handler or
  // streaming events never gives way. The one chosen closes at once, or, chosen within 1 s of its
  // wait with a head begun, answers that request with "Connection: close" (the request, head and
  // body, must be whole within 1 s of the wait's start). The newcomer is served once the chosen
  // connection has closed, or refused if that takes more than 2 s. At most a quarter of the cap (16
  // at most) wait so at once, of them remote newcomers three quarters at most (rounded down, one at
  // least): one past that is refused at once, the rest being kept for loopback newcomers. While all
  // of them wait, one at least from loopback, and no place is free, the listener accepts no more and
  // newcomers wait in the kernel's listen queue; remote newcomers alone never stop it. Remote peers
  // together hold the cap less a reserve of a sixteenth (4 at least, a quarter at most) kept for
  // loopback peers: a remote newcomer past that takes a place among remote connections only. Peers
  // that trickle heads, bodies or reads thus cannot hold the service, and it keeps descriptors for
  // its files.
  std::size_t max_connections = 0;
  // Open connections from one remote address, IPv4 or IPv6, and at most a quarter of the cap; one
  // past it is closed at once. An IPv6 /64 as a whole holds at most half of the cap: a newcomer
  // from a /64 at that share takes a place inside it, or is refused. Loopback peers are not counted.
  std::size_t max_connections_per_peer = 64;
  // Which peers the per-peer shares (connections and body bytes) apply to, and the address each is
  // counted as; none for a peer they do not apply to. Unset: every peer outside loopback, as
  // itself. Tests and benches let loopback addresses stand for hosts on the LAN through it.
  std::function<std::optional<PeerAddress>(const PeerAddress&)> counts_as_remote;
  // Accepted connections are handed in turn to this many event loops of the server's own, each an
  // io_context run by one thread, so a connection's reads, answers and writes never pass between
  // threads. Handlers then run on their connection's loop. 0: connections run on the io_context
  // the server was given. The loops end with end_event_loops(), or at the latest with the server.
  unsigned event_loops = 0;
  // The clock by which admission judges how long a connection has waited and how fast it moves;
  // unset: the steady clock. Tests move it on instead of waiting.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // For tests: asked each time a connection is told to give way for a newcomer; true loses the
  // telling, as if its session never heard it. The newcomer's wait is bounded all the same.
  std::function<bool()> give_way_lost;
};

// A bound, listening TCP socket. IPv6 listeners are v6-only, so IPv4 peers stay IPv4.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens. An address that is not an IP literal gives std::errc::invalid_argument.
  static BindResult bind(boost::asio::io_context& io, std::string_view address, std::uint16_t port);

  std::uint16_t local_port() const;
  // "127.0.0.1:8790" / "[::1]:8790" of the bound socket.
  std::string local_endpoint_text() const;
  void close();

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct BindResult {
  std::unique_ptr<Listener> listener;
  std::error_code error;
  explicit operator bool() const { return !error; }
};

// Making a server also makes SIGPIPE ignored for the process (ignore_broken_pipe_signal), since a
// file is sent with a call that has no flag to keep it from raising one.
class Server {
 public:
  Server(boost::asio::io_context& io, std::unique_ptr<Listener> listener,
         std::shared_ptr<const Router> router, ServerOptions options = {});
  // Stops accepting; accepted connections live on until they finish, except those on the server's
  // event loops, which end with it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Begins accepting, starting the event loops first. `on_end` runs once when accepting ends: an
  // empty code after stop_accepting(), else the accept failure.
  void start(std::function<void(std::error_code)> on_end = {});
  // Closes the listener. Thread-safe.
  void stop_accepting();
  // Tells open connections to finish: an answer in progress is completed and the connection then
  // closes; idle keep-alive connections and open event streams close now. Thread-safe.
  void shutdown();
  // Waits, blocking, up to `bound` for the connections on the event loops to close (after
  // shutdown(), an answer in progress finishes), then closes those left and ends the loops. No
  // connection is handed to a loop afterwards. Must not be called from a loop's own handler.
  void end_event_loops(std::chrono::milliseconds bound);

  std::uint16_t local_port() const;
  std::size_t open_connections() const;
  // Open connections waiting for a whole request head.
  std::size_t connections_waiting_for_head() const;
  // The most sockets open at once so far: sessions, and newcomers waiting for the place promised
  // them.
  std::size_t most_sockets_open() const;
  // Bytes that request bodies hold now, across all connections.
  std::size_t body_bytes_held() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::net
