#pragma once
// What the client front shares with its two transports (plain TCP and TLS, each compiled alone
// because the Beast coroutines are costly to build). No Beast or Asio networking types here.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/client/client_message.hpp"
#include "net/client/client_result.hpp"
#include "net/client/client_url.hpp"
#include "net/client/http_client.hpp"

namespace qm::net::detail {

// Lets the deadline stop a request in flight. Only touched on the request's strand.
struct Interrupt {
  bool expired = false;
  std::function<void()> close;  // set by the transport while it holds a connection or a lookup
};

// Where a response body goes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Whether the body of a response with this status is kept; one that is not is still read and
  // counted against the cap, then dropped.
  virtual bool wants_body(unsigned status) = 0;
  // `bytes` stay valid until the append has finished.
  virtual boost::asio::awaitable<std::optional<ClientError>> append(std::string_view bytes) = 0;
};

struct ReceivedHead {
  unsigned status = 0;
  std::vector<ClientHeader> headers;
  // The whole answer was read, nothing beyond it, and the peer keeps the connection open.
  bool reusable = false;
};

class IdleConnections;

class TlsContext;

ClientResult<std::shared_ptr<TlsContext>> make_tls_context(const HttpClientOptions& options);

// With `idle`, takes a kept connection to the same place when there is one, and keeps the
// connection afterwards when the answer leaves it reusable.
boost::asio::awaitable<ClientResult<ReceivedHead>> exchange_plain(const ClientUrl& url,
                                                                  const ClientRequest& request,
                                                                  BodySink& sink, Interrupt& interrupt,
                                                                  IdleConnections* idle);

boost::asio::awaitable<ClientResult<ReceivedHead>> exchange_tls(TlsContext& context, const ClientUrl& url,
                                                                const ClientRequest& request, BodySink& sink,
                                                                Interrupt& interrupt);

}  // namespace qm::net::detail
