#include "net/test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <mutex>

namespace qm::net::test {

std::optional<PeerAddress> outside_first_loopback(const PeerAddress& peer) {
  if (peer.ip_text() == "127.0.0.1") return std::nullopt;
  return peer;
}

std::string chunks(std::size_t total, std::size_t piece) {
  std::string out;
  for (std::size_t sent = 0; sent < total; sent += piece) {
    const std::size_t n = std::min(piece, total - sent);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", n);
    out += std::string(size) + "\r\n" + std::string(n, 'b') + "\r\n";
  }
  return out;
}

struct TestServer::EndState {
  std::mutex mutex;
  std::optional<std::error_code> code;
};

TestServer::TestServer(Router router, ServerOptions options, const std::string& address)
    : io_(std::make_unique<boost::asio::io_context>(2)), end_(std::make_shared<EndState>()) {
  BindResult bound = Listener::bind(*io_, address, 0);
  if (!bound) throw std::runtime_error("bind failed: " + bound.error.message());
  port_ = bound.listener->local_port();
  server_ = std::make_shared<Server>(*io_, std::move(bound.listener),
                                     std::make_shared<const Router>(std::move(router)), options);
  server_->start([end = end_](std::error_code ec) {
    std::lock_guard lock(end->mutex);
    end->code = ec;
  });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
}

TestServer::~TestServer() {
  server_->stop_accepting();
  server_->shutdown();
  io_->stop();
  for (auto& t : threads_) t.join();
  server_.reset();
}

std::optional<std::error_code> TestServer::accept_end() const {
  std::lock_guard lock(end_->mutex);
  return end_->code;
}

RawClient::RawClient(std::uint16_t port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) ADD_FAILURE() << "connect failed: " << errno;
}

RawClient::RawClient(std::uint16_t port, SourceAddress from, int receive_buffer_bytes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receive_buffer_bytes > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.ipv4, &local.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ADD_FAILURE() << "bind to " << from.ipv4 << " failed: " << errno;
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    ADD_FAILURE() << "connect failed: " << errno;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may have closed; the reads tell
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::close_send() { ::shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  fd_ = -1;
}

std::uint16_t RawClient::local_port() const {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

bool RawClient::fill(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawClient::read_until(std::string_view needle, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (pending_.find(needle) == std::string::npos) {
    if (!fill(until)) break;
  }
  std::size_t at = pending_.find(needle);
  std::size_t end = at == std::string::npos ? pending_.size() : at + needle.size();
  std::string out = pending_.substr(0, end);
  pending_.erase(0, end);
  return out;
}

std::optional<RawResponse> RawClient::read_response(bool head_request, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) return std::nullopt;
  }
  RawResponse r;
  std::string_view head(pending_.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  r.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.add(std::string(line.substr(0, colon)), std::string(value));
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
  }
  pending_.erase(0, head_end + 4);
  const bool no_body = head_request || r.status == 204 || r.status == 304 || r.status < 200;
  if (no_body) return r;
  if (const std::string* len = r.headers.find("content-length")) {
    const std::size_t n = std::stoul(*len);
    while (pending_.size() < n) {
      if (!fill(until)) return std::nullopt;
    }
    r.body = pending_.substr(0, n);
    pending_.erase(0, n);
    return r;
  }
  if (const std::string* te = r.headers.find("transfer-encoding"); te && *te == "chunked") {
    while (true) {
      std::size_t e;
      while ((e = pending_.find("\r\n")) == std::string::npos) {
        if (!fill(until)) return std::nullopt;
      }
      const std::size_t size = std::stoul(pending_.substr(0, e), nullptr, 16);
      while (pending_.size() < e + 2 + size + 2) {
        if (!fill(until)) return std::nullopt;
      }
      r.body += pending_.substr(e + 2, size);
      pending_.erase(0, e + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  while (fill(until)) {
  }
  r.body = std::move(pending_);
  pending_.clear();
  return r;
}

bool RawClient::skip(std::size_t bytes, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    const std::size_t taken = std::min(bytes, pending_.size());
    pending_.erase(0, taken);
    bytes -= taken;
    if (bytes == 0) return true;
    if (!fill(until)) return false;
  }
}

bool RawClient::closed_within(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace qm::net::test
