#include <boost/asio/ip/tcp.hpp>

#include "net/client/wire_exchange.hpp"

namespace qm::net::detail {

asio::awaitable<ClientResult<ReceivedHead>> exchange_plain(const ClientUrl& url, const ClientRequest& request,
                                                           BodySink& sink, Interrupt& interrupt) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // The interrupt must not reach the socket once this frame is gone.
  struct Release {
    Interrupt& interrupt;
    ~Release() { interrupt.close = nullptr; }
  } release{interrupt};

  if (auto failed = co_await connect_tcp(socket, url, interrupt)) co_return Unexpected(std::move(*failed));
  co_return co_await exchange_on(socket, url, request, sink);
}

}  // namespace qm::net::detail
