// The connection coroutine: reads requests, hands them to the router, writes the answers. It does
// I/O only; what a request means is the router's and the handlers' business.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "net/body_stream.hpp"
#include "net/budgeted_body.hpp"
#include "net/server_state.hpp"

namespace qm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFileChunk = 64 * 1024;
// Largest piece one sendfile call is asked for, so one connection does not hold a thread long.
constexpr std::size_t kSendfileChunk = 4 * 1024 * 1024;
// After an answer that ends the connection early, unread request bytes are drained this long so
// the peer receives the answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// Unparsed bytes a request body's framing (a chunk size line with its extensions, the trailer
// fields) may hold at once; payload bytes pass straight into the body and never count.
constexpr std::size_t kMaxFramingBytes = 4 * 1024;
constexpr std::size_t kBodyReadChunk = 16 * 1024;

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (!token_char(c)) return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Headers the session writes itself, since it alone knows how the body is framed.
bool framing_header(std::string_view name) {
  return iequals(name, "transfer-encoding") || iequals(name, "connection") || iequals(name, "keep-alive");
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_hex(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, end);
}

struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the buffer already holds a whole request header, so reading it needs no wait.
bool holds_header_end(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// "http://host:port/a?b" names the same resource as "/a?b" (clients may send the absolute form);
// routing and the layers see only the path and query. None for a target already in origin form.
std::optional<std::string> origin_form(std::string_view target) {
  std::size_t authority = 0;
  if (target.size() >= 7 && iequals(target.substr(0, 7), "http://"))
    authority = 7;
  else if (target.size() >= 8 && iequals(target.substr(0, 8), "https://"))
    authority = 8;
  if (authority == 0) return std::nullopt;
  const std::size_t rest = target.find_first_of("/?#", authority);
  if (rest == std::string_view::npos) return std::string("/");
  if (target[rest] != '/') return "/" + std::string(target.substr(rest));
  return std::string(target.substr(rest));
}

// A line of chunked framing ends in CR LF; a bare LF would leave the parser waiting for an end of
// line that never comes, so it is refused as soon as it is seen.
bool holds_bare_line_feed(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return true;
  }
  return false;
}

bool status_without_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

class Session {
 public:
  Session(std::shared_ptr<Server::State> state, std::shared_ptr<Connection> connection)
      : state_(std::move(state)), conn_(std::move(connection)), options_(state_->options) {}

  asio::awaitable<void> run() {
    boost::system::error_code ec;
    if (options_.provide_peer_address) peer_ = conn_->peer;
    // Reads and writes are first tried at once and only wait when the socket is not ready.
    socket().non_blocking(true, ec);
    if (ec) co_return;
    while (co_await serve_one()) {
    }
  }

  ~Session() { end_session(state_, *conn_); }

 private:
  std::shared_ptr<Server::State> state_;
  std::shared_ptr<Connection> conn_;
  const ServerOptions& options_;
  std::optional<PeerAddress> peer_;
  beast::flat_buffer buffer_;
  std::string head_;
  std::unique_ptr<char[]> file_buffer_;
  unsigned version_ = 11;  // of the request being answered

  tcp::socket& socket() { return conn_->socket; }

  // A read that ended because the peer went, or a deadline or shutdown closed the socket: nobody
  // is left to read an error answer.
  bool ended_by_peer_or_deadline(const boost::system::error_code& ec) const {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || conn_->timed_out();
  }

  // Writes all of `buffers`. Whatever the socket takes at once costs no wait; the rest is written
  // asynchronously under the I/O deadline. What the socket takes is counted as the answer moving.
  template <class Buffers>
  asio::awaitable<bool> write_all(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t total = asio::buffer_size(buffers);
    std::size_t sent = 0;
    while (sent < total) {
      beast::buffers_suffix<Buffers> rest(buffers);
      rest.consume(sent);
      const std::size_t n = socket().write_some(rest, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::interrupted) continue;
      if (ec) co_return false;
      sent += n;
      conn_->count_moved(n);
    }
    if (sent == total) co_return true;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    conn_->expires_after(options_.io_timeout);
    // Counted as each piece goes, not at the end: a slow reader's answer may take minutes.
    auto counted = [conn = conn_.get(), taken = std::size_t{0}](const boost::system::error_code& ec,
                                                                std::size_t so_far) mutable -> std::size_t {
      conn->count_moved(so_far - taken);
      taken = so_far;
      return ec ? 0 : 64 * 1024;
    };
    auto [wec, n] = co_await asio::async_write(socket(), rest, counted, kTuple);
    conn_->expires_never();
    co_return !wec;
  }

  // Serves one request; false when the connection is to close.
  asio::awaitable<bool> serve_one() {
    if (buffer_.size() == 0) {
      // Idle between requests: only this wait may be cut short by a shutdown.
      conn_->idle = true;
      if (state_->stopping || conn_->give_way == GiveWay::Now) co_return false;
      conn_->expires_after(options_.idle_timeout);
      auto [ec, n] = co_await socket().async_read_some(buffer_.prepare(4096), kTuple);
      conn_->expires_never();
      conn_->idle = false;
      // Closed to make room: bytes that came all the same go unread.
      if (ec || conn_->give_way == GiveWay::Now) co_return false;
      buffer_.commit(n);
    }
    conn_->reading_head = true;

    http::request_parser<BudgetedBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    parser.body_limit(boost::none);  // checked below against the bytes that arrive
    {
      boost::system::error_code ec = asio::error::would_block;
      if (holds_header_end(buffer_)) {
        // Usual case: the whole header came with the first bytes; parsing it needs no wait.
        http::read_header(socket(), buffer_, parser, ec);
      }
      if (ec == asio::error::would_block) {
        conn_->expires_after(options_.header_timeout);
        // Giving way, it may finish this request only until its deadline.
        if (conn_->give_way == GiveWay::AfterThisRequest) conn_->expires_by(conn_->request_deadline);
        auto [rec, n] = co_await http::async_read_header(socket(), buffer_, parser, kTuple);
        conn_->expires_never();
        ec = rec;
      }
      conn_->reading_head = false;
      if (conn_->give_way == GiveWay::Now) co_return false;
      if (ec) {
        if (ec == http::error::header_limit)
          co_await refuse(431);
        else if (!ended_by_peer_or_deadline(ec))
          co_await refuse(400);
        co_return false;
      }
    }
    // Being served from here on: it gives way as a head-waiter no more until its next wait.
    conn_->begin_request();
    // Any transfer coding but a final "chunked" leaves the body's end unknown; guessing it would
    // let the bytes after it pass as a request of their own.
    if (parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
      co_await refuse(400);
      co_return false;
    }

    // Two Host fields would leave which host the answer's URLs name to a guess.
    if (parser.get().count(http::field::host) > 1) {
      co_await refuse(400);
      co_return false;
    }

    // The body's share of the budget. It goes back, with the body's memory, as soon as nobody needs
    // the body: once the handler is done with it, or before the answer and the linger of a body cut
    // short or refused. The destructor only covers a session ended by an exception.
    const BodyBudget::Holder holder{conn_->counted_peer, announced_length(parser)};
    BodyBudget::Hold hold(state_->body_budget, holder);
    Request req;
    BodyState body_state = BodyState::Complete;
    const std::uint64_t cap = options_.max_body_bytes;
    if (!parser.is_done() && !options_.read_request_bodies) {
      body_state = BodyState::Unread;  // answered without it; the connection closes after the answer
    } else if (parser.content_length() && *parser.content_length() > cap) {
      body_state = BodyState::TooLarge;  // not read at all; the connection closes after the answer
    } else if (!parser.is_done()) {
      // The body takes its bytes from the budget shared by all connections as they arrive.
      parser.get().body().hold = &hold;
      parser.get().body().limit = cap;
      if (const auto& h = parser.get();
          h[http::field::expect].size() == 12 && iequals(h[http::field::expect], "100-continue")) {
        // A client waiting to be asked sends nothing its share cannot take at this moment; asking
        // reserves nothing. A chunked body announces nothing: its first byte must fit.
        if (!state_->body_budget.fits(holder, holder.announced ? *holder.announced : 1)) {
          co_await refuse(503);
          co_return false;
        }
        if (!co_await write_all(asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25))) co_return false;
      }
      // Counting what arrives covers chunked bodies, whose length nobody announced.
      parser.body_limit(cap);
      const boost::system::error_code ec = co_await read_body(parser);
      // A body cut short or refused is of no use to anyone: its memory and its share go back now,
      // not after the answer and the linger.
      if (ec) drop_body(parser, hold);
      if (ec == http::error::body_limit) {
        body_state = BodyState::TooLarge;
      } else if (ec == BudgetedBody::refused()) {
        co_await refuse(503);
        co_return false;
      } else if (ec) {
        if (!ended_by_peer_or_deadline(ec)) {
          conn_->enter(Connection::Stage::Answering);
          co_await write_response(Response::text(400, "Failed to buffer the request body: " + ec.message()),
                                  false, false);
          co_await linger();
        }
        co_return false;
      }
      parser.get().body().hold = nullptr;
    }

    const bool client_keep_alive = parser.get().keep_alive();
    version_ = parser.get().version() == 10 ? 10 : 11;
    fill_request(req, parser.release(), body_state);

    conn_->enter(Connection::Stage::InHandler);
    Response resp;
    try {
      resp = co_await state_->router->handle(req);
    } catch (const std::exception&) {
      // A handler bug must not take the connection's peer down with a half-written answer.
      resp = Response::empty(500);
    }
    // The handler is done with the body: its memory and its share of the budget go back before the
    // answer is written, so a client that has its answer finds the budget free.
    std::string().swap(req.body);
    hold.release();

    const bool keep_alive = client_keep_alive && req.version == 11 && body_state == BodyState::Complete &&
                            !resp.close_connection && !state_->stopping && conn_->give_way == GiveWay::No;
    conn_->enter(Connection::Stage::Answering);
    const bool ok = co_await write_response(std::move(resp), req.method == Method::Head, keep_alive);
    if (!ok) co_return false;
    if (body_state != BodyState::Complete) {
      co_await linger();
      co_return false;
    }
    conn_->enter(Connection::Stage::WaitingForHead);
    // Told to give way while answering: the request it was on is answered, and its place goes.
    co_return keep_alive && !state_->stopping && conn_->give_way == GiveWay::No;
  }

  // Reads the rest of the body into the parser under one deadline for the whole body. Bytes the
  // socket already holds are taken without a wait.
  asio::awaitable<boost::system::error_code> read_body(http::request_parser<BudgetedBody>& parser) {
    parser.eager(true);
    bool deadline_set = false;
    boost::system::error_code ec;
    while (!ec) {
      while (buffer_.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        conn_->count_moved(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
      if (ec || parser.is_done()) break;
      // What the parser left unread is framing still incomplete: bounded, and well formed so far.
      if (buffer_.size() > kMaxFramingBytes || holds_bare_line_feed(buffer_)) {
        ec = http::error::bad_chunk;
        break;
      }
      const std::size_t n = socket().read_some(buffer_.prepare(kBodyReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (!deadline_set) {
          conn_->expires_after(options_.io_timeout);
          if (conn_->give_way == GiveWay::AfterThisRequest) conn_->expires_by(conn_->request_deadline);
          deadline_set = true;
        }
        auto [rec, got] = co_await socket().async_read_some(buffer_.prepare(kBodyReadChunk), kTuple);
        ec = rec;
        if (!ec) buffer_.commit(got);
        continue;
      }
      if (ec == asio::error::interrupted) {
        ec = {};
        continue;
      }
      if (!ec) buffer_.commit(n);
    }
    if (deadline_set) conn_->expires_never();
    if (ec == asio::error::eof) ec = http::error::partial_message;
    co_return ec;
  }

  static std::optional<std::uint64_t> announced_length(const http::request_parser<BudgetedBody>& parser) {
    if (!parser.content_length()) return std::nullopt;
    return *parser.content_length();
  }

  static void drop_body(http::request_parser<BudgetedBody>& parser, BodyBudget::Hold& hold) {
    std::string().swap(parser.get().body().bytes);
    parser.get().body().hold = nullptr;
    hold.release();
  }

  void fill_request(Request& req, http::request<BudgetedBody> msg, BodyState body_state) {
    const std::string_view method = msg.method_string();
    req.method = parse_method(method);
    if (req.method == Method::Other) req.method_text = std::string(method);
    req.target = std::string(msg.target());
    const std::optional<std::string> origin = origin_form(req.target);
    std::string_view target = origin ? std::string_view(*origin) : std::string_view(req.target);
    // A fragment is the client's own: like a URI's path and query, the request ends at the first '#'.
    target = target.substr(0, target.find('#'));
    const std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.version = msg.version();
    req.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body().bytes);
    req.body_state = body_state;
    req.peer = peer_;
  }

  asio::awaitable<void> refuse(unsigned status) {
    conn_->enter(Connection::Stage::Answering);
    co_await write_response(Response::empty(status), false, false);
    co_await linger();
  }

  // Stops sending, then reads and drops what the peer still sends for a short while, so that
  // closing does not reset the connection before the peer has read the answer.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    // One deadline for the whole drain, not one per read.
    conn_->expires_after(kLingerTime);
    while (drained < kLingerBytes) {
      auto [rec, n] = co_await socket().async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      drained += n;
    }
    conn_->expires_never();
  }

  // Writes one answer; false when the connection broke.
  asio::awaitable<bool> write_response(Response resp, bool head_request, bool keep_alive) {
    for (const Header& h : resp.headers) {
      if (!valid_header(h)) {
        // A value with a line break would let one answer forge another.
        resp = Response::empty(500);
        break;
      }
    }
    FileHandle opened;
    int file_fd = -1;
    if (resp.file && !head_request && !status_without_body(resp.status)) {
      if (resp.file->descriptor) {
        file_fd = resp.file->descriptor->get();
      } else {
        // Opened before the head goes out: a file gone since the handler looked is still a clean 404.
        opened.fd = ::open(resp.file->path.c_str(), O_RDONLY | O_CLOEXEC);
        // Out of descriptors or memory is the service's trouble, not a missing file.
        if (opened.fd < 0)
          resp = Response::empty(errno == EMFILE || errno == ENFILE || errno == ENOMEM ? 503 : 404);
        file_fd = opened.fd;
      }
    }
    const bool no_body = status_without_body(resp.status);
    const std::optional<std::uint64_t> length = resp.body_length();
    // HTTP/1.0 peers know no chunks: their stream ends when the connection closes.
    const bool chunked = !no_body && !length && !head_request && version_ == 11;
    if (!no_body && !length && !head_request && !chunked) keep_alive = false;

    head_.clear();
    head_ += "HTTP/1.1 ";
    append_number(head_, resp.status);
    head_ += ' ';
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(resp.status));
    head_ += reason == "<unknown-status>" ? std::string_view("Status") : reason;
    head_ += "\r\n";
    bool length_written = false;
    for (const Header& h : resp.headers) {
      if (framing_header(h.name)) continue;
      head_ += h.name;
      head_ += ": ";
      if (iequals(h.name, "content-length")) {
        // The session's own count is what frames the body; a stream has none at all. Only an
        // answer without a body keeps the handler's value.
        if (length_written || (!no_body && !length)) {
          head_.resize(head_.size() - h.name.size() - 2);
          continue;
        }
        length_written = true;
        if (length && !no_body)
          append_number(head_, *length);
        else
          head_ += h.value;
      } else {
        head_ += h.value;
      }
      head_ += "\r\n";
    }
    if (!length_written && !no_body && length) {
      head_ += "content-length: ";
      append_number(head_, *length);
      head_ += "\r\n";
    }
    if (chunked) head_ += "transfer-encoding: chunked\r\n";
    if (!keep_alive) head_ += "connection: close\r\n";
    head_ += "\r\n";

    const bool send_body = !no_body && !head_request;
    if (send_body && !resp.file && !resp.stream) {
      // Head and body in one gather write.
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(resp.body)};
      co_return co_await write_all(bufs);
    }
    if (send_body && resp.file && resp.file->length > 0) {
      // The head is held back until the file's first bytes join it in the same segments.
      std::size_t sent = 0;
      while (sent < head_.size()) {
        const ssize_t n = ::send(socket().native_handle(), head_.data() + sent, head_.size() - sent,
                                 MSG_MORE | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) co_return false;
        sent += static_cast<std::size_t>(n);
      }
      if (sent < head_.size() &&
          !co_await write_all(asio::buffer(head_.data() + sent, head_.size() - sent))) {
        co_return false;
      }
      co_return co_await write_file(file_fd, *resp.file);
    }
    if (!co_await write_all(asio::buffer(head_))) co_return false;
    if (!send_body || resp.file) co_return true;
    co_return co_await write_stream(*resp.stream);
  }

  // The kernel copies the region from the file to the socket; a file system that cannot do that
  // gets the region read and written in chunks instead.
  asio::awaitable<bool> write_file(int fd, const FileBody& file) {
    off_t offset = static_cast<off_t>(file.offset);
    std::uint64_t left = file.length;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileChunk));
      const ssize_t sent = ::sendfile(socket().native_handle(), fd, &offset, want);
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        conn_->count_moved(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent == 0) co_return false;  // shrunk: the promised length cannot be kept
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        co_return co_await copy_file(fd, static_cast<std::uint64_t>(offset), left);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      conn_->expires_after(options_.io_timeout);
      auto [ec] = co_await socket().async_wait(tcp::socket::wait_write, kTuple);
      conn_->expires_never();
      if (ec) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> copy_file(int fd, std::uint64_t offset, std::uint64_t left) {
    if (!file_buffer_) file_buffer_ = std::make_unique<char[]>(kFileChunk);
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
      const ssize_t got = ::pread(fd, file_buffer_.get(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) co_return false;  // shrunk or unreadable: the promised length cannot be kept
      if (!co_await write_all(asio::buffer(file_buffer_.get(), static_cast<std::size_t>(got))))
        co_return false;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
    }
    co_return true;
  }

  enum class PeerState { Gone, Sent, Quiet };

  // What woke a wait for the socket to be readable: its end (closed or reset), bytes to read, or
  // nothing at all. The last happens: a readiness that arrived while no wait was pending (say, the
  // request's own bytes, already read) may be reported to the next wait.
  PeerState peer_state() {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return PeerState::Sent;
      if (n == 0) return PeerState::Gone;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? PeerState::Quiet : PeerState::Gone;
    }
  }

  asio::awaitable<bool> write_stream(BodyStream& body) {
    conn_->streaming = true;
    conn_->enter(Connection::Stage::Streaming);
    struct Reset {
      Connection& c;
      ~Reset() { c.streaming = false; }
    } reset{*conn_};
    std::string frame;
    // A quiet stream may not write for many seconds; watching the socket meanwhile ends it as
    // soon as its client goes, instead of at its next write, and frees what the body holds.
    bool watch_peer = true;
    while (!state_->stopping) {
      std::optional<std::string> piece;
      if (watch_peer) {
        using namespace asio::experimental::awaitable_operators;
        // Each operand is named first: g++ 12 mishandles temporaries in co_await.
        asio::awaitable<std::optional<std::string>> producing = body.next();
        asio::awaitable<std::tuple<boost::system::error_code>> peer_event =
            socket().async_wait(tcp::socket::wait_read, kTuple);
        auto racing = std::move(producing) || std::move(peer_event);
        auto outcome = co_await std::move(racing);
        if (outcome.index() == 1) {
          const PeerState peer = peer_state();
          if (peer == PeerState::Gone) co_return false;
          // Bytes from the client (a pipelined request) wait until the stream ends; from here a
          // vanished client is noticed at the next write. A wake with nothing behind it keeps the
          // watch, else a client closing later would keep its stream until a write failed.
          if (peer == PeerState::Sent) watch_peer = false;
          continue;
        }
        piece = std::get<0>(std::move(outcome));
      } else {
        piece = co_await body.next();
      }
      if (!piece) break;
      if (piece->empty()) continue;  // an empty chunk would end the body
      frame.clear();
      if (version_ == 10) {
        frame = std::move(*piece);
        if (!co_await write_all(asio::buffer(frame))) co_return false;
        continue;
      }
      append_hex(frame, piece->size());
      frame += "\r\n";
      frame += *piece;
      frame += "\r\n";
      if (!co_await write_all(asio::buffer(frame))) co_return false;
    }
    if (state_->stopping || version_ == 10) co_return false;
    co_return co_await write_all(asio::buffer("0\r\n\r\n", 5));
  }
};

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<Server::State> state,
                                  std::shared_ptr<Connection> connection) {
  Session session(std::move(state), connection);
  try {
    co_await session.run();
  } catch (const std::exception&) {
    // A body stream that throws ends its own connection, never the io_context's threads.
  }
  connection->close();
}

}  // namespace qm::net
