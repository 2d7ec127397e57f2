#include "http/authoring_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "support/run_coroutine.hpp"

namespace qm::http::test {
namespace {

net::PeerAddress parse_peer(const std::string& text) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return net::PeerAddress::v4(v4, 50000);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return net::PeerAddress::v6(v6, 50000);
  throw std::invalid_argument("x-test-peer is not an IP address: " + text);
}

// Parses one whole answer read up to the close of the connection.
Answer parse_answer(const std::string& bytes, bool head_request) {
  Answer answer;
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos || bytes.size() < 12) return answer;
  answer.status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
  std::string_view rest(bytes.data(), head_end);
  rest.remove_prefix(std::min(
      rest.size(), rest.find("\r\n") == std::string_view::npos ? rest.size() : rest.find("\r\n") + 2));
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.add(std::string(line.substr(0, colon)), std::string(value));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }
  std::string body = bytes.substr(head_end + 4);
  if (head_request) return answer;
  if (const std::string* encoding = answer.headers.find("transfer-encoding");
      encoding && *encoding == "chunked") {
    std::size_t at = 0;
    while (true) {
      const std::size_t line_end = body.find("\r\n", at);
      const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      answer.body += body.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return answer;
  }
  answer.body = std::move(body);
  return answer;
}

std::string request_text(const Call& call) {
  std::string text =
      call.method + " " + call.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& header : call.headers) text += header.name + ": " + header.value + "\r\n";
  if (call.chunked) {
    text += "Transfer-Encoding: chunked\r\n\r\n";
    // Pieces of 64 KiB, so the server sees many chunks and no announced length.
    for (std::size_t at = 0; at < call.body.size(); at += 65536) {
      const std::string piece = call.body.substr(at, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      text += size + piece + "\r\n";
    }
    text += "0\r\n\r\n";
  } else {
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
      text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
    }
    text += "\r\n" + call.body;
  }
  return text;
}

}  // namespace

std::chrono::steady_clock::time_point ManualClock::now() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_->load()));
}

void ManualClock::advance(std::chrono::steady_clock::duration by) { ticks_->fetch_add(by.count()); }

MonotonicClock ManualClock::function() const {
  return [ticks = ticks_] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks->load()));
  };
}

TestState::TestState(std::optional<std::string> native_token,
                     std::optional<std::filesystem::path> authoring_dir,
                     std::optional<std::filesystem::path> ifx_path) {
  auto config = std::make_shared<app_state::StateConfig>();
  config->set_data_dir(data_dir_.path());
  config->authoring_dir = std::move(authoring_dir);
  config->ifx_path = std::move(ifx_path);
  auto env = [native_token](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLMERE_ADMIN_NATIVE_TOKEN") return native_token;
    return std::nullopt;
  };
  auto built = qm::test::run_coroutine(
      app_state::AppState::build(std::move(config), std::make_shared<async::BlockingPool>(1), env));
  if (!built) throw std::runtime_error("state build failed: " + built.error().debug_form());
  state_ = std::make_unique<app_state::AppState>(built->clone());
}

AdminAccess TestState::access(const ManualClock& clock, std::uint16_t authoring_port) const {
  return AdminAccess{state_->clone(), AllowedOrigins(authoring_port), clock.function()};
}

AuthoringServer::AuthoringServer(const std::function<net::Router(std::uint16_t)>& make_router)
    : io_(std::make_unique<boost::asio::io_context>(2)) {
  net::BindResult v4 = net::Listener::bind(*io_, "127.0.0.1", 0);
  net::BindResult v6 = net::Listener::bind(*io_, "::1", 0);
  if (!v4 || !v6) throw std::runtime_error("bind failed");
  v4_port_ = v4.listener->local_port();
  v6_port_ = v6.listener->local_port();
  for (net::BindResult* bound : {&v4, &v6}) {
    auto inner = std::make_shared<const net::Router>(make_router(v4_port_));
    net::Router outer;
    outer.fallback([inner](net::Request& req) -> boost::asio::awaitable<net::Response> {
      if (const std::string* peer = req.headers.find(kTestPeerHeader)) req.peer = parse_peer(*peer);
      co_return co_await inner->handle(req);
    });
    auto server = std::make_shared<net::Server>(*io_, std::move(bound->listener),
                                                std::make_shared<const net::Router>(std::move(outer)));
    server->start();
    servers_.push_back(std::move(server));
  }
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
}

AuthoringServer::~AuthoringServer() {
  for (auto& server : servers_) {
    server->stop_accepting();
    server->shutdown();
  }
  // Let the context run out of work rather than stop it: blocking-pool jobs hold tracked work on it
  // until they have fully let go of its executor, so destroying it earlier would race with them.
  // A stream or task that never ends is stopped after a bound.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) io_->stop();
  });
  for (auto& thread : threads_) thread.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  servers_.clear();
}

Answer send(const AuthoringServer& server, const Call& call, const From& from) {
  const bool v6 = from.source_ip.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (v6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.source_ip.c_str(), &local.sin6_addr);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(server.v6_port());
    remote.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    }
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.source_ip.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(server.v4_port());
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    }
  }
  if (rc != 0) {
    ADD_FAILURE() << "connect from " << from.source_ip << " failed: " << std::strerror(errno);
    ::close(fd);
    return {};
  }

  // Write and read together: a refusal may come before a large body has been sent.
  const std::string request = request_text(call);
  std::size_t sent = 0;
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool open = true;
  while (open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no whole answer within 5 s to " << call.method << " " << call.target;
      break;
    }
    pollfd poll_fd{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    if ((poll_fd.revents & POLLOUT) != 0 && sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = request.size();  // the server stopped reading; read its answer
    }
    if ((poll_fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        open = false;
      }
    }
  }
  ::close(fd);
  return parse_answer(received, call.method == "HEAD");
}

}  // namespace qm::http::test
