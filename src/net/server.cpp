#include "net/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/peer_address.hpp"
#include "net/process_limits.hpp"
#include "net/server_state.hpp"

namespace qm::net {

namespace asio = boost::asio;
using asio::ip::tcp;

PeerAddress peer_of(const tcp::endpoint& e) {
  if (e.address().is_v4()) return PeerAddress::v4(e.address().to_v4().to_bytes(), e.port());
  return PeerAddress::v6(e.address().to_v6().to_bytes(), e.port());
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

BindResult Listener::bind(asio::io_context& io, std::string_view address, std::uint16_t port) {
  BindResult out;
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
  if (ec) {
    out.error = std::make_error_code(std::errc::invalid_argument);
    return out;
  }
  auto impl = std::make_unique<Impl>(io);
  tcp::acceptor& a = impl->acceptor;
  const tcp::endpoint endpoint(ip, port);
  if (!a.open(endpoint.protocol(), ec)) {
    // IPv6 sockets would otherwise take IPv4 peers as mapped addresses.
    if (ip.is_v6()) a.set_option(asio::ip::v6_only(true), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    out.error = std::error_code(ec.value(), std::system_category());
    return out;
  }
  out.listener = std::make_unique<Listener>(std::move(impl));
  return out;
}

std::uint16_t Listener::local_port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string Listener::local_endpoint_text() const {
  boost::system::error_code ec;
  const tcp::endpoint e = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  return peer_of(e).to_string();
}

void Listener::close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::optional<PeerGroup> Server::State::counted_group(const PeerAddress& peer) const {
  if (!options.counts_as_remote) {
    if (peer.is_loopback()) return std::nullopt;
    return PeerGroup::of(peer);
  }
  const std::optional<PeerAddress> counted_as = options.counts_as_remote(peer);
  if (!counted_as) return std::nullopt;
  return PeerGroup::of(*counted_as);
}

namespace {

using PeerCounts = std::unordered_map<PeerGroup, std::size_t, PeerGroupHash>;

void count_down(PeerCounts& counts, const PeerGroup& group) {
  const auto found = counts.find(group);
  if (found != counts.end() && --found->second == 0) counts.erase(found);
}

std::size_t count_of(const PeerCounts& counts, const PeerGroup& group) {
  const auto found = counts.find(group);
  return found == counts.end() ? 0 : found->second;
}

// A remote peer holding this many connections or fewer never makes room and is never refused for
// room: a headset holds one or two.
constexpr std::size_t kConnectionsAlwaysKept = 2;

// Tells `chosen` to close, on its strand, unless it has moved on meanwhile (a head completed, a
// handler entered): then it is served, and the cap is passed by one.
void close_to_make_room(const std::shared_ptr<Connection>& chosen) {
  const std::uint64_t decided_on = chosen->progress;
  asio::post(chosen->socket.get_executor(), [chosen, decided_on] {
    if (chosen->progress == decided_on) {
      chosen->close();
    } else {
      chosen->evicted = false;
    }
  });
}

}  // namespace

void Server::State::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex);
  c->registration = connections.insert(connections.end(), c);
  if (c->counted_peer) {
    ++per_peer[*c->counted_peer];
    if (const auto network = c->counted_peer->network()) ++per_network[*network];
  }
  ++open;
}

void Server::State::remove(Connection& c) {
  std::lock_guard lock(mutex);
  connections.erase(c.registration);
  if (c.counted_peer) {
    count_down(per_peer, *c.counted_peer);
    if (const auto network = c.counted_peer->network()) count_down(per_network, *network);
  }
  --open;
}

bool Server::State::make_room(const std::optional<PeerGroup>& group,
                              const std::optional<PeerGroup>& network) {
  const auto in_scope = [&](const std::optional<PeerGroup>& g) {
    return !network || (g && g->network() == network);
  };
  // The peer holding the most is refused rather than let another give way to it.
  const std::size_t own = group ? count_of(per_peer, *group) : 0;
  if (group) {
    if (own > kConnectionsAlwaysKept &&
        std::none_of(per_peer.begin(), per_peer.end(),
                     [&](const auto& other) { return other.second > own && in_scope(other.first); })) {
      return false;
    }
  }

  using Stage = Connection::Stage;
  const Connection::Clock::time_point now = Connection::Clock::now();
  std::shared_ptr<Connection> waiting;  // the longest waiting for a head
  Connection::Clock::rep earliest = Connection::kNotWaiting;
  std::shared_ptr<Connection> busy;  // the oldest reading a body or writing an answer, of the biggest peer
  std::size_t busiest = 0;
  for (const auto& weak : connections) {
    auto c = weak.lock();
    if (!c || c->evicted || !in_scope(c->counted_peer)) continue;
    const Stage stage = Connection::stage_of(c->progress);
    if (stage == Stage::WaitingForHead) {
      const Connection::Clock::rep since = c->head_wait_since;
      if (since < earliest && now - c->accepted_at >= options.head_wait_grace) {
        earliest = since;
        waiting = c;
      }
    } else if ((stage == Stage::ReadingBody || stage == Stage::Answering) && c->counted_peer) {
      const std::size_t count = count_of(per_peer, *c->counted_peer);
      // Nor does a peer give way to one that would then hold as many: peers past their share
      // would only take each other's places in turn, and keep every place too fresh to give way.
      if (count > kConnectionsAlwaysKept && count > own + 1 &&
          (count > busiest || (count == busiest && c->accepted_at < busy->accepted_at))) {
        busiest = count;
        busy = c;
      }
    }
  }
  const std::shared_ptr<Connection>& chosen = waiting ? waiting : busy;
  if (!chosen || chosen->evicted.exchange(true)) return false;
  close_to_make_room(chosen);
  return true;
}

bool Server::State::admit(const std::optional<PeerGroup>& group) {
  std::lock_guard lock(mutex);
  if (group) {
    // Counted before the cap, so that a peer past its share makes no one else's connection go.
    if (count_of(per_peer, *group) >= options.max_connections_per_peer) return false;
    // A /64 at its share makes room inside itself, whatever the cap.
    if (const auto network = group->network();
        network && count_of(per_network, *network) >= std::max<std::size_t>(max_connections / 2, 1)) {
      return make_room(group, network);
    }
  }
  if (open < max_connections) return true;
  return make_room(group, std::nullopt);
}

void Server::State::notify(const std::shared_ptr<Connection>& c) {
  asio::post(c->socket.get_executor(), [c] {
    if (c->idle || c->streaming) c->close();
  });
}

namespace {

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_aborted || ec == e::no_descriptors || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::connection_reset || ec == e::interrupted || ec == e::try_again;
}

void spawn_session(const std::shared_ptr<Server::State>& state, tcp::socket socket, const PeerAddress& peer,
                   std::optional<PeerGroup> counted_peer) {
  auto connection = std::make_shared<Connection>(std::move(socket));
  connection->peer = peer;
  connection->counted_peer = counted_peer;
  state->add(connection);
  auto executor = connection->socket.get_executor();
  asio::co_spawn(executor, run_session(state, std::move(connection)), asio::detached);
}

// Moves the accepted socket to the next event loop in turn, where its session runs. Once the loops
// are closed, or when none could be started, the connection is closed.
void hand_to_event_loop(const std::shared_ptr<Server::State>& state, tcp::socket socket,
                        const PeerAddress& peer, std::optional<PeerGroup> counted_peer) {
  std::lock_guard lock(state->loops_mutex);
  if (state->loops_closed || state->loops.empty()) return;
  EventLoop& loop = *state->loops[state->next_loop];
  state->next_loop = (state->next_loop + 1) % state->loops.size();
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return;
  const int fd = socket.release(ec);
  if (ec) return;
  tcp::socket moved(*loop.io);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  spawn_session(state, std::move(moved), peer, counted_peer);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state,
                                  std::function<void(std::error_code)> on_end) {
  tcp::acceptor& acceptor = state->listener->impl().acceptor;
  std::error_code result;
  while (true) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(state->io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (state->accepting_stopped || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor)
        break;
      if (transient_accept_error(ec)) {
        // Out of descriptors and the like pass; retrying at once would only spin.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      result = std::error_code(ec.value(), std::system_category());
      break;
    }
    if (state->stopping) continue;  // told to finish: the socket closes as it goes out of scope
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    const PeerAddress peer = peer_of(remote);
    const std::optional<PeerGroup> counted = state->counted_group(peer);
    if (!state->admit(counted)) {
      // Refused at once rather than left waiting.
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (state->options.event_loops == 0) {
      spawn_session(state, std::move(socket), peer, counted);
    } else {
      hand_to_event_loop(state, std::move(socket), peer, counted);
    }
  }
  if (on_end) on_end(result);
}

bool start_event_loop(Server::State& state) {
  auto loop = std::make_unique<EventLoop>();
  EventLoop* raw = loop.get();
  try {
    loop->thread = std::thread([&state, raw] {
      raw->io->run();
      std::lock_guard lock(state.loops_mutex);
      raw->ended = true;
      state.loop_ended.notify_all();
    });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the loops started so far serve
  }
  std::lock_guard lock(state.loops_mutex);
  state.loops.push_back(std::move(loop));
  return true;
}

}  // namespace

Server::Server(asio::io_context& io, std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router,
               ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(listener), std::move(router), options)) {
  ignore_broken_pipe_signal();
  state_->max_connections = options.max_connections != 0 ? options.max_connections
                                                         : std::max<std::size_t>(open_file_limit() / 4, 16);
}

Server::~Server() {
  stop_accepting();
  end_event_loops(std::chrono::milliseconds(0));
}

void Server::end_event_loops(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->loops_mutex);
  state_->loops_closed = true;
  for (auto& loop : state_->loops) loop->open.reset();
  state_->loop_ended.wait_for(lock, bound, [&] {
    return std::all_of(state_->loops.begin(), state_->loops.end(), [](const auto& l) { return l->ended; });
  });
  std::vector<std::unique_ptr<EventLoop>> loops = std::move(state_->loops);
  state_->loops.clear();
  lock.unlock();
  for (auto& loop : loops) {
    loop->io->stop();
    loop->thread.join();
  }
  // Sessions cut short end with their loop's io_context, and with them their hold on the state.
  for (auto& loop : loops) loop->io.reset();
}

void Server::start(std::function<void(std::error_code)> on_end) {
  for (unsigned i = 0; i < state_->options.event_loops; ++i) {
    if (!start_event_loop(*state_)) break;
  }
  auto executor = state_->listener->impl().acceptor.get_executor();
  asio::co_spawn(executor, accept_loop(state_, std::move(on_end)), asio::detached);
}

void Server::stop_accepting() {
  if (state_->accepting_stopped.exchange(true)) return;
  auto state = state_;
  asio::post(state->listener->impl().acceptor.get_executor(), [state] { state->listener->close(); });
}

void Server::shutdown() {
  state_->stopping = true;
  std::lock_guard lock(state_->mutex);
  for (const auto& weak : state_->connections) {
    if (auto c = weak.lock()) State::notify(c);
  }
}

std::uint16_t Server::local_port() const { return state_->listener->local_port(); }

std::size_t Server::open_connections() const { return state_->open; }

std::size_t Server::connections_waiting_for_head() const {
  std::lock_guard lock(state_->mutex);
  std::size_t waiting = 0;
  for (const auto& weak : state_->connections) {
    const auto c = weak.lock();
    if (c && c->head_wait_since != Connection::kNotWaiting) ++waiting;
  }
  return waiting;
}

std::size_t Server::body_bytes_held() const { return state_->body_budget.held(); }

}  // namespace qm::net
