#pragma once
// Inside of the server, shared by the accept loop and the sessions. Not for use outside src/net/.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/admission.hpp"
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

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(boost::asio::io_context& io_context, std::unique_ptr<Listener> l, std::shared_ptr<const Router> r,
        ServerOptions o)
      : io(io_context),
        listener(std::move(l)),
        router(std::move(r)),
        options(o),
        accept_pause(listener->impl().acceptor.get_executor()) {}

  boost::asio::io_context& io;
  std::unique_ptr<Listener> listener;
  std::shared_ptr<const Router> router;
  ServerOptions options;
  // The accept loop waits on it while accepting pauses (accepting_pauses); a place or hand-over
  // place freed ends the wait. Used on the acceptor's strand only.
  boost::asio::steady_timer accept_pause;

  std::size_t max_connections = 0;  // options.max_connections, or the limit worked out at start
  AdmissionLimits limits;           // the shares of max_connections
  std::atomic<bool> accepting_stopped{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};

  // Filled by start(); then guarded by loops_mutex until end_event_loops() empties it.
  std::mutex loops_mutex;
  std::condition_variable loop_ended;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::size_t next_loop = 0;
  bool loops_closed = false;  // no connection is handed to a loop any more

  // Guards the connections, the places and their counts, and each connection's successor; taken
  // once per connection opened or closed, by shutdown(), and when a newcomer needs a place or its
  // promise ends.
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> connections;
  // Places under the cap: one per session, and one per newcomer admitted or waiting for a place.
  // A connection that gives way has given its place to the newcomer promised it (net/hand_over.hpp).
  std::size_t places = 0;
  std::size_t remote_places = 0;      // of them, those of counted (remote) peers
  std::size_t hand_overs = 0;         // newcomers promised the place of a connection that gives way
  std::size_t remote_hand_overs = 0;  // of them, those of counted (remote) peers
  bool accept_paused = false;         // the accept loop waits on accept_pause
  // Places of each counted peer group, and of each IPv6 /64 of them; groups with none are not kept.
  std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> per_peer;
  std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> per_network;
  // Sessions and waiting newcomers: the listener's open sockets, and the most there were at once.
  std::size_t sockets = 0;
  std::atomic<std::size_t> most_sockets{0};
  // Reused by each search for a connection to give way.
  std::vector<ConnectionView> snapshot;
  std::vector<std::pair<std::shared_ptr<Connection>, std::uint64_t>> snapshot_of;

  BodyBudget body_budget{options.max_body_bytes_in_flight};

  Connection::Clock::time_point now() const {
    return options.clock ? options.clock() : Connection::Clock::now();
  }
  // The group a new connection from `peer` is counted in, or none when its peer is not counted.
  std::optional<PeerGroup> counted_group(const PeerAddress& peer) const;

  enum class Admission { Now, Waiting, Refused };
  // Whether `newcomer` may be served now, waits for the place promised it, or is refused. Waiting:
  // it is started, or refused, later, by whoever ends the wait.
  Admission admit(const std::shared_ptr<Newcomer>& newcomer);
  // Whether the accept loop pauses now; it then waits on accept_pause until a place frees.
  bool pause_accepting();
  // Registers the session of a newcomer admitted to a place.
  void add(const std::shared_ptr<Connection>& c);
  // Unregisters an ended session. Gives back its place, or returns the newcomer promised it.
  std::shared_ptr<Newcomer> remove(Connection& c);
  // Gives back the place of a newcomer that could not be started.
  void give_up_place(const Newcomer& n);
  // Tells one connection to finish: closes it now when it is idle or streaming.
  static void notify(const std::shared_ptr<Connection>& c);

  // Under `mutex`.
  void take_place(const std::optional<PeerGroup>& group, int delta);
  void count_socket(int delta);
  // A newcomer of `group` begins (+1) or ends (-1) its wait for a promised place.
  void count_hand_over(const std::optional<PeerGroup>& group, int delta);
  // A place or a hand-over place has been freed: ends the accept loop's pause, if it is in one.
  void resume_accepting();
  // The listener's places and hand-overs; a newcomer's own group's are the caller's to fill in.
  Occupancy occupancy() const;
  // Promises `newcomer` the place of the connection that gives way in `scope`; false when none may.
  bool hand_over(const std::shared_ptr<Newcomer>& newcomer, const VictimScope& scope);
};

// An accepted connection not yet served: admitted, or waiting for a place.
struct Newcomer {
  boost::asio::ip::tcp::socket socket;
  PeerAddress peer;
  std::optional<PeerGroup> counted_peer;
};

// Closes a newcomer's socket: no place for it.
void refuse(Newcomer& newcomer);

PeerAddress peer_of(const boost::asio::ip::tcp::endpoint& e);

// Serves one accepted connection until it closes. Runs on the connection's strand.
boost::asio::awaitable<void> run_session(std::shared_ptr<Server::State> state,
                                         std::shared_ptr<Connection> connection);
// The session's last step: its connection closed, its place goes back or to the newcomer promised
// it, which then starts.
void end_session(const std::shared_ptr<Server::State>& state, Connection& connection);

}  // namespace qm::net
