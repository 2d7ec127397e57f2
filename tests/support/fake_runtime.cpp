#include "support/fake_runtime.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qm::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

// The head and the body bytes exactly as the answer asks, so tests can send framings a
// well-behaved server library would not.
std::pair<std::string, std::string> serialise(const ScriptedAnswer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) + "\r\n";
  for (const auto& header : answer.headers) head += header.name + ": " + header.value + "\r\n";
  std::string body;
  switch (answer.framing) {
    case BodyFraming::ContentLength:
      head +=
          "Content-Length: " + std::to_string(answer.announced_length.value_or(answer.body.size())) + "\r\n";
      body = answer.body;
      break;
    case BodyFraming::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      if (!answer.body.empty()) body = hex(answer.body.size()) + "\r\n" + answer.body + "\r\n";
      if (!answer.hold_open) body += "0\r\n\r\n";
      break;
    case BodyFraming::UntilClose:
      head += "Connection: close\r\n";
      body = answer.body;
      break;
  }
  head += "\r\n";
  return {std::move(head), std::move(body)};
}

}  // namespace

ScriptedAnswer ScriptedAnswer::json(unsigned status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers.push_back({"Content-Type", "application/json"});
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::text(unsigned status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::silence() {
  ScriptedAnswer answer;
  answer.never_answer = true;
  return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Declaration order matters: the I/O context goes before what its suspended sessions use
// (TLS context, scripts), so those outlive the sessions it destroys.
struct FakeRuntime::State {
  std::optional<ssl::context> tls;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, ScriptedAnswer> standing;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedAnswer>> once;
  std::vector<RecordedRequest> recorded;
  std::size_t connections = 0;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  ScriptedAnswer record_and_choose(RecordedRequest request) {
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(request.method, request.path);
    recorded.push_back(std::move(request));
    arrived.notify_all();
    if (auto queued = once.find(key); queued != once.end() && !queued->second.empty()) {
      ScriptedAnswer answer = std::move(queued->second.front());
      queued->second.pop_front();
      return answer;
    }
    if (auto found = standing.find(key); found != standing.end()) return found->second;
    ScriptedAnswer not_found;
    not_found.status = 404;
    return not_found;
  }
};

namespace {

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

template <class Stream>
asio::awaitable<void> serve(FakeRuntime::State& state, Stream& stream, std::string server_name) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256u * 1024u * 1024u);
    auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) co_return;
    const auto& message = parser.get();

    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = message.body();
    request.server_name = server_name;
    const bool keep_alive = message.keep_alive();
    ScriptedAnswer answer = state.record_and_choose(std::move(request));

    if (answer.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(kTuple);
    }
    if (answer.never_answer) {
      co_await wait_forever();
      co_return;
    }
    auto [head, body] = serialise(answer);
    auto [head_ec, head_bytes] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
    if (head_ec) co_return;
    auto [body_ec, body_bytes] = co_await asio::async_write(stream, asio::buffer(body), kTuple);
    if (body_ec) co_return;
    if (answer.hold_open) {
      co_await wait_forever();
      co_return;
    }
    // A body shorter than announced can only end by closing.
    const bool short_body = answer.announced_length && *answer.announced_length > answer.body.size();
    if (answer.framing == BodyFraming::UntilClose || short_body || !keep_alive) co_return;
  }
}

asio::awaitable<void> session(FakeRuntime::State& state, tcp::socket socket) {
  if (!state.tls) {
    co_await serve(state, socket, "");
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *state.tls);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (handshake_ec) co_return;
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await serve(state, stream, name ? name : "");
}

asio::awaitable<void> accept_loop(FakeRuntime::State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(kTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(state.mutex);
      ++state.connections;
    }
    asio::co_spawn(state.io, session(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeRuntime::FakeRuntime(std::optional<FakeRuntimeTls> tls) : state_(std::make_shared<State>()) {
  if (tls) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->certificate_chain_file.string());
    state_->tls->use_private_key_file(tls->private_key_file.string(), ssl::context::pem);
  }
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(loopback.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(loopback);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, accept_loop(*state_), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeRuntime::~FakeRuntime() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t FakeRuntime::port() const { return state_->port; }

std::string FakeRuntime::base_url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::string FakeRuntime::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeRuntime::answer(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->standing.insert_or_assign({std::move(method), std::move(path)}, std::move(answer));
}

void FakeRuntime::answer_once(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->once[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeRuntime::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::optional<std::vector<RecordedRequest>> FakeRuntime::wait_for_requests(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->arrived.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; }))
    return std::nullopt;
  return state_->recorded;
}

std::size_t FakeRuntime::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace qm::test
