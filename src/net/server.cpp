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
  const bool remote = options.counts_as_remote ? options.counts_as_remote(peer) : !peer.is_loopback();
  if (!remote) return std::nullopt;
  return PeerGroup::of(peer);
}

bool Server::State::peer_at_limit(const PeerGroup& group) {
  std::lock_guard lock(mutex);
  const auto found = per_peer.find(group);
  return found != per_peer.end() && found->second >= options.max_connections_per_peer;
}

void Server::State::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex);
  c->registration = connections.insert(connections.end(), c);
  if (c->counted_peer) ++per_peer[*c->counted_peer];
  ++open;
}

void Server::State::remove(Connection& c) {
  std::lock_guard lock(mutex);
  connections.erase(c.registration);
  if (c.counted_peer) {
    const auto found = per_peer.find(*c.counted_peer);
    if (found != per_peer.end() && --found->second == 0) per_peer.erase(found);
  }
  --open;
}

bool Server::State::reserve_body_bytes(std::size_t bytes) {
  std::size_t held = body_bytes_in_flight.load();
  do {
    if (bytes > options.max_body_bytes_in_flight || held > options.max_body_bytes_in_flight - bytes)
      return false;
  } while (!body_bytes_in_flight.compare_exchange_weak(held, held + bytes));
  return true;
}

bool Server::State::replace_waiting_connection() {
  std::shared_ptr<Connection> chosen;
  {
    std::lock_guard lock(mutex);
    Connection::Clock::rep earliest = Connection::kNotWaiting;
    for (const auto& weak : connections) {
      auto c = weak.lock();
      if (!c || c->evicted) continue;
      const Connection::Clock::rep since = c->head_wait_since;
      if (since < earliest) {
        earliest = since;
        chosen = std::move(c);
      }
    }
    if (!chosen || chosen->evicted.exchange(true)) return false;
  }
  asio::post(chosen->socket.get_executor(), [chosen] {
    // It may have finished its head meanwhile; that request is served, and the cap is passed by one.
    if (chosen->head_wait_since != Connection::kNotWaiting) {
      chosen->close();
    } else {
      chosen->evicted = false;
    }
  });
  return true;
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
    // Counted before the cap, so that a peer past its share makes no one else's connection go.
    const std::optional<PeerGroup> counted = state->counted_group(peer);
    if (counted && state->peer_at_limit(*counted)) {
      socket.close(ec);
      continue;
    }
    if (state->open >= state->max_connections && !state->replace_waiting_connection()) {
      // Every connection is busy: this one is refused at once rather than left waiting.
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

}  // namespace qm::net
