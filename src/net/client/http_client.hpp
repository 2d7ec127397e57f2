#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "async/blocking_pool.hpp"
#include "net/client/client_message.hpp"
#include "net/client/client_result.hpp"
#include "net/client/client_url.hpp"

namespace qm::net {

struct HttpClientOptions {
  // PEM file of the certificate authorities to trust instead of the system store; tests trust a
  // test authority this way.
  std::optional<std::filesystem::path> ca_file;
  // Test-only: dial this address for every request (see ConnectTo). Production never sets it.
  std::optional<ConnectTo> connect_to = std::nullopt;
  // How many idle keep-alive connections (plain HTTP only) the client and its copies keep for
  // later requests to the same place; zero opens a connection per request. A request that fails
  // on a kept connection is reported, never sent again.
  std::size_t idle_connections = 0;
};

// Outgoing HTTP/1.1 over TCP or TLS (system CA store, SNI, host-name verification). A cheap,
// copyable handle: copies share one TLS context, and any number of requests may run at once on
// any threads. Each request uses a connection of its own (or, when asked for, an idle one kept from
// an earlier whole answer), never follows a redirect, keeps to its deadline and caps the body it
// reads. Requests are checked before anything is sent (see
// check_request): a header value with a control character (CR, LF, NUL, ...; tab allowed) is
// refused, so nothing a peer or an author supplied can split the request.
class HttpClient {
 public:
  // Cheap: the TLS context is set up on the first HTTPS request, and clients with default options
  // share one. A context that cannot be set up (unreadable CA file, no system store) fails each
  // HTTPS request with ClientErrorKind::Tls and "could not set up TLS: ..."; plain HTTP still works.
  static ClientResult<HttpClient> create(const HttpClientOptions& options = {});

  // The response, whatever its status, or why there is none.
  boost::asio::awaitable<ClientResult<ClientResponse>> send(ClientRequest request) const;

  // Like send, but a 2xx body is streamed to `destination` (at most max_body_bytes) instead of
  // memory. It is written beside the destination first and renamed over it only when complete,
  // so a failed download leaves an older file in place and no partial one. Other statuses
  // return without touching the destination; their body is still read and held to the cap. Every file step
  // (create, write, flush, rename, remove) runs on `file_pool`, never on the threads that answer requests; a
  // pool that no longer takes work fails the download.
  boost::asio::awaitable<ClientResult<DownloadResponse>> download_to_file(
      ClientRequest request, std::filesystem::path destination,
      std::shared_ptr<async::BlockingPool> file_pool) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// Whether `name` is that of the temporary a download to a file named `destination_name` streams
// into (the destination's name, a dot and mkstemp's six letters or digits): what a crash during a
// download leaves beside the destination.
bool is_download_temporary_name(std::string_view name, std::string_view destination_name);

}  // namespace qm::net
