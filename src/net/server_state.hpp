#pragma once
// Inside of the server, shared by the accept loop and the sessions. Not for use outside src/net/.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/body_budget.hpp"
#include "net/connection.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace qm::net {

struct Listener::Impl {
  explicit Impl(boost::asio::io_context& io) : acceptor(boost::asio::make_strand(io)) {}
  boost::asio::ip::tcp::acceptor acceptor;
};

// An io_context of the server's own, run by one thread.
struct EventLoop {
  std::optional<boost::asio::io_context> io{std::in_place, 1};
  // Keeps the loop running while connections may still be handed to it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> open{
      io->get_executor()};
  std::thread thread;
  bool ended = false;  // run() returned; guarded by Server::State::loops_mutex
};

struct Server::State {
  State(boost::asio::io_context& io_context, std::unique_ptr<Listener> l, std::shared_ptr<const Router> r,
        ServerOptions o)
      : io(io_context), listener(std::move(l)), router(std::move(r)), options(o) {}

  boost::asio::io_context& io;
  std::unique_ptr<Listener> listener;
  std::shared_ptr<const Router> router;
  ServerOptions options;

  std::size_t max_connections = 0;  // options.max_connections, or the limit worked out at start
  std::atomic<bool> accepting_stopped{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};

  // Filled by start(); then guarded by loops_mutex until end_event_loops() empties it.
  std::mutex loops_mutex;
  std::condition_variable loop_ended;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::size_t next_loop = 0;
  bool loops_closed = false;  // no connection is handed to a loop any more

  // Guards `connections`, `per_peer` and `per_network`; taken once per connection opened or
  // closed, by shutdown(), and when a newcomer needs room.
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> connections;
  // Open connections of each counted peer group, and of each IPv6 /64 of them; groups with none
  // are not kept.
  std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> per_peer;
  std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> per_network;

  BodyBudget body_budget{options.max_body_bytes_in_flight};

  // The group a new connection from `peer` is counted in, or none when its peer is not counted.
  std::optional<PeerGroup> counted_group(const PeerAddress& peer) const;
  // Whether a new connection of `group` may be served: within its peer's and its /64's shares and
  // the cap, or once a connection has been told to close to make room for it.
  bool admit(const std::optional<PeerGroup>& group);
  // Under `mutex`: tells a connection among those of `network` (all, when none) to close, to make
  // room for a newcomer of `group`; false when the newcomer is to be refused.
  bool make_room(const std::optional<PeerGroup>& group, const std::optional<PeerGroup>& network);
  void add(const std::shared_ptr<Connection>& c);
  void remove(Connection& c);
  // Tells one connection to finish: closes it now when it is idle or streaming.
  static void notify(const std::shared_ptr<Connection>& c);
};

PeerAddress peer_of(const boost::asio::ip::tcp::endpoint& e);

// Serves one accepted connection until it closes. Runs on the connection's strand.
boost::asio::awaitable<void> run_session(std::shared_ptr<Server::State> state,
                                         std::shared_ptr<Connection> connection);

}  // namespace qm::net
