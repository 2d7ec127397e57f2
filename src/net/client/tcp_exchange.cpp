#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "net/client/idle_connections.hpp"
#include "net/client/wire_exchange.hpp"

namespace qm::net::detail {
namespace {

std::string connection_key(const ClientUrl& url) {
  const std::string& host = url.connect_to ? url.connect_to->ip : url.host;
  const std::uint16_t port = url.connect_to ? url.connect_to->port : url.port;
  return host + " " + std::to_string(port) + " " + url.host_header;
}

// Takes up a kept descriptor into `socket`; false (and the descriptor closed) when it cannot be.
bool adopt(asio::ip::tcp::socket& socket, int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  boost::system::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    socket.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (!ec) return true;
  }
  ::close(fd);
  return false;
}

}  // namespace

asio::awaitable<ClientResult<ReceivedHead>> exchange_plain(const ClientUrl& url, const ClientRequest& request,
                                                           BodySink& sink, Interrupt& interrupt,
                                                           IdleConnections* idle) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // The interrupt must not reach the socket once this frame is gone.
  struct Release {
    Interrupt& interrupt;
    ~Release() { interrupt.close = nullptr; }
  } release{interrupt};

  const std::string key = idle ? connection_key(url) : std::string();
  const std::optional<int> kept = idle ? idle->take(key) : std::nullopt;
  if (kept && adopt(socket, *kept)) {
    interrupt.close = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
  } else if (auto failed = co_await connect_tcp(socket, url, interrupt)) {
    co_return Unexpected(std::move(*failed));
  }
  auto head = co_await exchange_on(socket, url, request, sink);
  if (idle && head && head->reusable && !interrupt.expired && socket.is_open()) {
    interrupt.close = nullptr;
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (!ec) idle->put(key, fd);
  }
  co_return head;
}

}  // namespace qm::net::detail
