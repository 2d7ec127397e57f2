#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/client/wire_exchange.hpp"

namespace qm::net::detail {

namespace ssl = asio::ssl;

class TlsContext {
 public:
  ssl::context context{ssl::context::tls_client};
};

ClientResult<std::shared_ptr<TlsContext>> make_tls_context(const HttpClientOptions& options) {
  auto tls = std::make_shared<TlsContext>();
  boost::system::error_code ec;
  tls->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                           ec);
  if (!ec) tls->context.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (options.ca_file) {
      tls->context.load_verify_file(options.ca_file->string(), ec);
    } else {
      tls->context.set_default_verify_paths(ec);
    }
  }
  if (ec) return Unexpected(ClientError{ClientErrorKind::Tls, "could not set up TLS: " + ec.message()});
  return tls;
}

asio::awaitable<ClientResult<ReceivedHead>> exchange_tls(TlsContext& context, const ClientUrl& url,
                                                         const ClientRequest& request, BodySink& sink,
                                                         Interrupt& interrupt) {
  // The context is only read once set up; OpenSSL allows that from many connections at once.
  ssl::stream<asio::ip::tcp::socket> stream(co_await asio::this_coro::executor, context.context);
  struct Release {
    Interrupt& interrupt;
    ~Release() { interrupt.close = nullptr; }
  } release{interrupt};

  if (auto failed = co_await connect_tcp(stream.next_layer(), url, interrupt))
    co_return Unexpected(std::move(*failed));

  // The certificate must name the host we dialled: OpenSSL's own check, so that a mismatch is
  // reported as such. SNI carries names only, never an address.
  SSL* native = stream.native_handle();
  const bool named = url.host_is_ip
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str()) == 1
                         : SSL_set1_host(native, url.host.c_str()) == 1 &&
                               SSL_set_tlsext_host_name(native, url.host.c_str()) == 1;
  if (!named)
    co_return Unexpected(
        ClientError{ClientErrorKind::Tls, "could not set the TLS server name for " + url.host});

  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec) {
    std::string reason = handshake_ec.message();
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
    co_return Unexpected(
        ClientError{ClientErrorKind::Tls, "TLS handshake with " + url.host_header + " failed: " + reason});
  }
  co_return co_await exchange_on(stream, url, request, sink);
}

}  // namespace qm::net::detail
