#pragma once
// The HTTP/1.1 exchange shared by both transports: resolve and connect, write the request, read
// the head, stream the body into a sink within the cap. Included only by the transport sources.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string>

#include "net/client/transport.hpp"

namespace qm::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Response heads larger than this are refused: no peer of ours sends more, and a peer that
// keeps sending header lines must not grow our memory.
inline constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

inline ClientError connection_error(ClientErrorKind kind, const ClientUrl& url, std::string_view what,
                                    const boost::system::error_code& ec) {
  return {kind, std::string(what) + " " + url.host_header + " failed: " + ec.message()};
}

// Resolves and connects `socket`, keeping `interrupt` able to stop either step.
inline asio::awaitable<std::optional<ClientError>> connect_tcp(asio::ip::tcp::socket& socket,
                                                               const ClientUrl& url, Interrupt& interrupt) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  interrupt.close = [&resolver] { resolver.cancel(); };
  const std::string& dial_host = url.connect_to ? url.connect_to->ip : url.host;
  const std::uint16_t dial_port = url.connect_to ? url.connect_to->port : url.port;
  const auto flags = url.host_is_ip || url.connect_to ? asio::ip::resolver_base::numeric_host
                                                      : asio::ip::resolver_base::flags{};
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      dial_host, std::to_string(dial_port), flags | asio::ip::resolver_base::numeric_service, kTuple);
  interrupt.close = nullptr;
  if (resolve_ec)
    co_return ClientError{ClientErrorKind::Resolve,
                          "could not resolve host " + dial_host + ": " + resolve_ec.message()};
  if (interrupt.expired) co_return ClientError{ClientErrorKind::Timeout, "request timed out"};

  interrupt.close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_ec) co_return connection_error(ClientErrorKind::Connect, url, "connection to", connect_ec);
  // A request is one write and its answer is awaited: nothing gains from holding small segments.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

inline http::request<http::string_body> build_wire_request(const ClientUrl& url,
                                                           const ClientRequest& request) {
  http::request<http::string_body> wire;
  wire.version(11);
  wire.method_string(request.method);
  wire.target(url.target);
  wire.set(http::field::host, url.host_header);
  for (const auto& header : request.headers) wire.insert(header.name, header.value);
  wire.body() = request.body;
  const bool carries_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
  if (carries_body) wire.prepare_payload();
  return wire;
}

// Writes the request and reads the answer into `sink`. Errors are reported as values; the
// caller's deadline stops the exchange by closing the stream underneath it.
template <class Stream>
asio::awaitable<ClientResult<ReceivedHead>> exchange_on(Stream& stream, const ClientUrl& url,
                                                        const ClientRequest& request, BodySink& sink) {
  auto wire = build_wire_request(url, request);
  auto [write_ec, written] = co_await http::async_write(stream, wire, kTuple);
  if (write_ec)
    co_return Unexpected(
        connection_error(ClientErrorKind::Protocol, url, "sending the request to", write_ec));

  // On a kept connection the kernel delays its acknowledgements; a peer that writes the head and
  // the body apart (Nagle on) would then hold the body back until that delayed acknowledgement.
  {
    const int one = 1;
    ::setsockopt(boost::beast::get_lowest_layer(stream).native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one,
                 sizeof one);
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kMaxHeadBytes);
  // With an error-body cap or a skipped redirect body the limits depend on the status, so they are
  // applied below instead.
  const bool limit_by_status = request.max_error_body_bytes || request.skip_redirect_body;
  if (limit_by_status) {
    parser.body_limit(boost::none);
  } else {
    parser.body_limit(request.max_body_bytes);
  }
  if (request.method == "HEAD") parser.skip(true);

  const auto too_large = [&] {
    return ClientError{ClientErrorKind::BodyTooLarge, "response body exceeds the limit of " +
                                                          std::to_string(request.max_body_bytes) + " bytes"};
  };
  const auto read_failed = [&](const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return too_large();
    return connection_error(ClientErrorKind::Protocol, url, "reading the response from", ec);
  };

  auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (head_ec) co_return Unexpected(read_failed(head_ec));

  ReceivedHead head;
  head.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  const auto head_only = [&] {
    head.reusable = parser.is_done() && parser.keep_alive() && buffer.size() == 0;
    return head;
  };
  const bool redirect = head.status >= 300 && head.status <= 399;
  if (request.skip_redirect_body && redirect) co_return head_only();

  const bool success = head.status >= 200 && head.status <= 299;
  const bool cut_error_body = request.max_error_body_bytes && !success;
  const std::uint64_t cap = cut_error_body ? *request.max_error_body_bytes : request.max_body_bytes;
  // What the parser's own limit would have refused before any body byte.
  if (limit_by_status && !cut_error_body && parser.content_length() && *parser.content_length() > cap) {
    co_return Unexpected(too_large());
  }
  // A body the sink does not keep is still read to its end and held to the cap, so that an
  // oversized answer fails as too long whatever its status and however it is framed.
  const bool keep = sink.wants_body(head.status);

  std::uint64_t received = 0;
  std::array<char, 64 * 1024> chunk;
  while (!parser.is_done()) {
    if (cut_error_body && received >= cap) break;  // enough of the error body; the connection is dropped
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t filled = chunk.size() - parser.get().body().size;
    // Too long is the answer's first fault, even when the peer then cut the stream short.
    if (limit_by_status && filled > cap - received) {
      if (!cut_error_body) co_return Unexpected(too_large());
      filled = static_cast<std::size_t>(cap - received);
    }
    if (ec) co_return Unexpected(read_failed(ec));
    received += filled;
    if (filled > 0 && keep) {
      if (auto failed = co_await sink.append(std::string_view(chunk.data(), filled))) {
        co_return Unexpected(std::move(*failed));
      }
    }
  }
  head.reusable = parser.is_done() && parser.keep_alive() && buffer.size() == 0;
  co_return head;
}

}  // namespace qm::net::detail
