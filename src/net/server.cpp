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
#include <tuple>

#include "net/hand_over.hpp"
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

void count(PeerCounts& counts, const PeerGroup& group, int delta) {
  if (delta > 0) {
    ++counts[group];
    return;
  }
  const auto found = counts.find(group);
  if (found != counts.end() && --found->second == 0) counts.erase(found);
}

std::size_t count_of(const PeerCounts& counts, const PeerGroup& group) {
  const auto found = counts.find(group);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

void refuse(Newcomer& newcomer) {
  boost::system::error_code ec;
  newcomer.socket.close(ec);
}

// Serves a newcomer that holds a place.
void start_newcomer(const std::shared_ptr<Server::State>& state, const std::shared_ptr<Newcomer>& newcomer);

void Server::State::take_place(const std::optional<PeerGroup>& group, int delta) {
  places += delta;
  if (!group) return;
  remote_places += delta;
  count(per_peer, *group, delta);
  if (const auto network = group->network()) count(per_network, *network, delta);
}

void Server::State::count_socket(int delta) {
  sockets += delta;
  if (sockets > most_sockets.load(std::memory_order_relaxed)) most_sockets = sockets;
}

void Server::State::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex);
  c->registration = connections.insert(connections.end(), c);
  ++open;
}

std::shared_ptr<Newcomer> Server::State::remove(Connection& c) {
  std::lock_guard lock(mutex);
  connections.erase(c.registration);
  --open;
  count_socket(-1);
  return fulfil_promise(*this, c);
}

void Server::State::give_up_place(const Newcomer& n) {
  std::lock_guard lock(mutex);
  take_place(n.counted_peer, -1);
  count_socket(-1);
  resume_accepting();
}

void Server::State::count_hand_over(const std::optional<PeerGroup>& group, int delta) {
  hand_overs += delta;
  if (group) remote_hand_overs += delta;
}

Occupancy Server::State::occupancy() const {
  return {places, remote_places, 0, 0, hand_overs, remote_hand_overs};
}

bool Server::State::pause_accepting() {
  std::lock_guard lock(mutex);
  accept_paused = accepting_pauses(limits, occupancy());
  return accept_paused;
}

void Server::State::resume_accepting() {
  // Only a pause costs a wake-up: most closes find the loop accepting.
  if (!accept_paused) return;
  accept_paused = false;
  asio::post(accept_pause.get_executor(), [self = shared_from_this()] { self->accept_pause.cancel(); });
}

bool Server::State::hand_over(const std::shared_ptr<Newcomer>& newcomer, const VictimScope& scope) {
  snapshot.clear();
  snapshot_of.clear();
  for (const auto& weak : connections) {
    auto c = weak.lock();
    if (!c || c->successor) continue;
    // The stage first: what it was stamped with was written before it.
    const std::uint64_t progress = c->progress.load(std::memory_order_acquire);
    snapshot.push_back({Connection::stage_of(progress),
                        Connection::Clock::time_point(Connection::Clock::duration(c->since.load())),
                        c->moved.load(), c->counted_peer, Connection::request_of(progress) == 0,
                        c->counted_peer ? count_of(per_peer, *c->counted_peer) : 0});
    snapshot_of.emplace_back(std::move(c), progress);
  }
  const Connection::Clock::time_point at = now();
  discount_unacknowledged(snapshot, scope, at,
                          [&](std::size_t i) { return snapshot_of[i].first->unacknowledged_bytes(); });
  const std::optional<std::size_t> chosen = choose_victim(snapshot, scope, at);
  std::shared_ptr<Connection> victim;
  Choice choice{0, {}, at};
  if (chosen) {
    victim = std::move(snapshot_of[*chosen].first);
    choice.progress = snapshot_of[*chosen].second;
    choice.since = snapshot[*chosen].since;
  }
  // Holds no connection past the search: one may outlive the event loop its socket belongs to.
  snapshot_of.clear();
  if (!victim) return false;
  promise_place(shared_from_this(), victim, choice, newcomer);
  return true;
}

Server::State::Admission Server::State::admit(const std::shared_ptr<Newcomer>& newcomer) {
  std::lock_guard lock(mutex);
  const std::optional<PeerGroup>& group = newcomer->counted_peer;
  Occupancy occupancy = this->occupancy();
  if (group) {
    occupancy.of_peer = count_of(per_peer, *group);
    if (const auto network = group->network()) occupancy.of_network = count_of(per_network, *network);
  }
  const Placement placement = place_newcomer(limits, group, occupancy);
  switch (placement.kind) {
    case Placement::Kind::Refused:
      return Admission::Refused;
    case Placement::Kind::GiveWay:
      return hand_over(newcomer, placement.scope) ? Admission::Waiting : Admission::Refused;
    case Placement::Kind::Now:
      break;
  }
  take_place(group, +1);
  count_socket(+1);
  return Admission::Now;
}

void end_session(const std::shared_ptr<Server::State>& state, Connection& connection) {
  connection.close();
  if (connection.promise_bound) connection.promise_bound->cancel();
  if (const std::shared_ptr<Newcomer> next = state->remove(connection)) start_newcomer(state, next);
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

void spawn_session(const std::shared_ptr<Server::State>& state, tcp::socket socket,
                   const Newcomer& newcomer) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(std::move(socket));
  connection->peer = newcomer.peer;
  connection->counted_peer = newcomer.counted_peer;
  connection->clock = &state->options.clock;
  connection->enter(Connection::Stage::WaitingForHead);
  state->add(connection);
  auto executor = connection->socket.get_executor();
  asio::co_spawn(executor, run_session(state, std::move(connection)), asio::detached);
}

// Moves the accepted socket to the next event loop in turn, where its session runs. False once the
// loops are closed, or when none could be started: the connection is then closed.
bool hand_to_event_loop(const std::shared_ptr<Server::State>& state, Newcomer& newcomer) {
  std::lock_guard lock(state->loops_mutex);
  if (state->loops_closed || state->loops.empty()) return false;
  EventLoop& loop = *state->loops[state->next_loop];
  state->next_loop = (state->next_loop + 1) % state->loops.size();
  boost::system::error_code ec;
  const tcp::endpoint local = newcomer.socket.local_endpoint(ec);
  if (ec) return false;
  const int fd = newcomer.socket.release(ec);
  if (ec) return false;
  tcp::socket moved(*loop.io);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  spawn_session(state, std::move(moved), newcomer);
  return true;
}

}  // namespace

void start_newcomer(const std::shared_ptr<Server::State>& state, const std::shared_ptr<Newcomer>& newcomer) {
  if (state->options.event_loops == 0) {
    spawn_session(state, std::move(newcomer->socket), *newcomer);
    return;
  }
  if (!hand_to_event_loop(state, *newcomer)) {
    refuse(*newcomer);
    state->give_up_place(*newcomer);
  }
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state,
                                  std::function<void(std::error_code)> on_end) {
  tcp::acceptor& acceptor = state->listener->impl().acceptor;
  std::error_code result;
  while (true) {
    // While every hand-over place is taken, one at least by a loopback newcomer, and no place is
    // free, newcomers wait in the kernel's listen queue rather than be refused; a hand-over place
    // frees within the bound.
    while (!state->accepting_stopped && state->pause_accepting()) {
      state->accept_pause.expires_at(asio::steady_timer::time_point::max());
      co_await state->accept_pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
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
    auto newcomer = std::make_shared<Newcomer>(Newcomer{std::move(socket), peer, state->counted_group(peer)});
    switch (state->admit(newcomer)) {
      case Server::State::Admission::Now:
        start_newcomer(state, newcomer);
        break;
      case Server::State::Admission::Waiting:
        break;  // started once the connection it replaces has closed
      case Server::State::Admission::Refused:
        refuse(*newcomer);  // at once rather than left waiting
        break;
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
  state_->limits = AdmissionLimits::of(state_->max_connections, options.max_connections_per_peer);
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
  asio::post(state->listener->impl().acceptor.get_executor(), [state] {
    state->listener->close();
    state->accept_pause.cancel();
  });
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
    if (c && Connection::stage_of(c->progress) == Connection::Stage::WaitingForHead) ++waiting;
  }
  return waiting;
}

std::size_t Server::most_sockets_open() const { return state_->most_sockets; }

std::size_t Server::body_bytes_held() const { return state_->body_budget.held(); }

}  // namespace qm::net
