#include "net/client/http_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "net/client/idle_connections.hpp"
#include "net/client/request_check.hpp"
#include "net/client/transport.hpp"
#include "platform/mkstemp_name.hpp"

namespace qm::net {

namespace asio = boost::asio;

namespace {

// The TLS context a client and its copies share, set up on their first HTTPS request: loading the
// trusted authorities costs tens of milliseconds and megabytes, and most runs never make one. A
// context that cannot be set up fails each HTTPS request with the same error.
class LazyTlsContext {
 public:
  explicit LazyTlsContext(std::optional<std::filesystem::path> ca_file) : ca_file_(std::move(ca_file)) {}

  const ClientResult<std::shared_ptr<detail::TlsContext>>& get() {
    std::call_once(once_, [this] { context_.emplace(detail::make_tls_context({ca_file_})); });
    return *context_;
  }

 private:
  const std::optional<std::filesystem::path> ca_file_;
  std::once_flag once_;
  std::optional<ClientResult<std::shared_ptr<detail::TlsContext>>> context_;
};

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<LazyTlsContext> tls;
  std::optional<ConnectTo> connect_to;
  std::shared_ptr<detail::IdleConnections> idle;  // none: a connection per request
};

namespace {

class MemorySink final : public detail::BodySink {
 public:
  bool wants_body(unsigned) override { return true; }
  asio::awaitable<std::optional<ClientError>> append(std::string_view bytes) override {
    body.append(bytes);
    co_return std::nullopt;
  }
  std::string body;
};

ClientError file_error(const std::filesystem::path& path, std::string_view what, int error_number) {
  return {ClientErrorKind::File,
          std::string(what) + " " + path.string() + ": " + std::strerror(error_number)};
}

ClientError pool_stopped(const std::filesystem::path& path) {
  return {ClientErrorKind::File, "could not write " + path.string() + ": the file pool takes no more work"};
}

// Writes a 2xx body to a temporary file beside the destination; only a complete body is renamed
// over the destination, anything else removes the temporary file. Each step runs on the file
// pool; the lock keeps a discard after a deadline from closing the file under a write that is
// still running there.
class FileSink final : public detail::BodySink {
 public:
  FileSink(std::filesystem::path destination, std::shared_ptr<async::BlockingPool> pool)
      : destination_(std::move(destination)), pool_(std::move(pool)) {}
  ~FileSink() override { discard(); }

  asio::awaitable<std::optional<ClientError>> open() {
    std::function<std::optional<ClientError>()> step = [this] { return open_file(); };
    co_return co_await on_pool(std::move(step));
  }

  bool wants_body(unsigned status) override { return status >= 200 && status <= 299; }

  asio::awaitable<std::optional<ClientError>> append(std::string_view bytes) override {
    std::function<std::optional<ClientError>()> step = [this, bytes] { return write_all(bytes); };
    co_return co_await on_pool(std::move(step));
  }

  asio::awaitable<std::optional<ClientError>> commit() {
    std::function<std::optional<ClientError>()> step = [this] { return commit_file(); };
    co_return co_await on_pool(std::move(step));
  }

  // Drops whatever was written; safe to call more than once. Should the pool take no more work,
  // the file goes here and now rather than stay behind.
  asio::awaitable<void> discard_on_pool() {
    std::function<void()> step = [this] { discard(); };
    if (!co_await pool_->run(std::move(step))) discard();
  }

  void discard() {
    const std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temporary_, ignored);
      temporary_.clear();
    }
  }

  std::uint64_t written() const {
    const std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  asio::awaitable<std::optional<ClientError>> on_pool(std::function<std::optional<ClientError>()> step) {
    std::optional<ClientError> outcome;
    std::function<void()> run = [&step, &outcome] { outcome = step(); };
    if (!co_await pool_->run(std::move(run))) co_return pool_stopped(destination_);
    co_return outcome;
  }

  std::optional<ClientError> open_file() {
    const std::lock_guard lock(mutex_);
    std::string pattern = platform::mkstemp_template(destination_.string());
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) return file_error(destination_, "could not create a file beside", errno);
    temporary_ = pattern;
    return std::nullopt;
  }

  std::optional<ClientError> write_all(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    if (fd_ < 0) return ClientError{ClientErrorKind::File, "download abandoned"};
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return file_error(temporary_, "could not write", errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  }

  std::optional<ClientError> commit_file() {
    const std::lock_guard lock(mutex_);
    if (fd_ < 0) return ClientError{ClientErrorKind::File, "download abandoned"};
    if (::fsync(fd_) != 0) return file_error(temporary_, "could not flush", errno);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) return file_error(temporary_, "could not close", errno);
    std::error_code ec;
    std::filesystem::rename(temporary_, destination_, ec);
    if (ec)
      return ClientError{ClientErrorKind::File,
                         "could not move the download to " + destination_.string() + ": " + ec.message()};
    temporary_.clear();
    return std::nullopt;
  }

  std::filesystem::path destination_;
  std::shared_ptr<async::BlockingPool> pool_;
  mutable std::mutex mutex_;  // guards the three fields below
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

template <class T>
struct Outcome {
  explicit Outcome(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;  // cancelled when the result is in; expiring means the deadline passed
  std::optional<ClientResult<T>> result;
  detail::Interrupt interrupt;
};

// Runs `work` against the deadline. The work is a task of its own so that the deadline also
// holds over steps that ignore cancellation (a host-name lookup): when the deadline passes the
// connection is closed and the caller gets Timeout at once; the abandoned work ends by itself.
// Both run on one strand, so the interrupt and the outcome need no lock.
// (The result travels in an optional: co_spawn needs a default-constructible value.)
template <class T, class Work>
asio::awaitable<std::optional<ClientResult<T>>> race_on_strand(std::chrono::milliseconds timeout, Work work) {
  auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<Outcome<T>>(executor);
  outcome->timer.expires_after(std::max(timeout, std::chrono::milliseconds::zero()));

  asio::co_spawn(
      executor,
      [outcome, work = std::move(work)]() mutable -> asio::awaitable<void> {
        auto result = co_await work(outcome->interrupt);
        if (!outcome->result && !outcome->interrupt.expired) {
          outcome->result.emplace(std::move(result));
          outcome->timer.cancel();
        }
      },
      [outcome](std::exception_ptr failure) {
        if (failure && !outcome->result && !outcome->interrupt.expired) {
          outcome->result.emplace(
              Unexpected(ClientError{ClientErrorKind::Protocol, "request failed unexpectedly"}));
          outcome->timer.cancel();
        }
      });

  if (!outcome->result) co_await outcome->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (outcome->result) co_return std::move(outcome->result);

  outcome->interrupt.expired = true;
  if (outcome->interrupt.close) outcome->interrupt.close();
  co_return ClientResult<T>(Unexpected(ClientError{
      ClientErrorKind::Timeout, "request timed out after " + std::to_string(timeout.count()) + " ms"}));
}

template <class T, class Work>
asio::awaitable<ClientResult<T>> race_deadline(std::chrono::milliseconds timeout, Work work) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The caller's cancellation reaches the race through a signal the two share. co_spawn's own
  // forwarding posts the emit to the strand and may run it after the race has ended and the
  // signal it names is freed.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto race = race_on_strand<T>(timeout, std::move(work));
  auto result = co_await asio::co_spawn(strand, std::move(race),
                                        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  co_return std::move(*result);
}

asio::awaitable<ClientResult<detail::ReceivedHead>> exchange(std::shared_ptr<const HttpClient::Impl> impl,
                                                             const ClientUrl& url,
                                                             const ClientRequest& request,
                                                             detail::BodySink& sink,
                                                             detail::Interrupt& interrupt) {
  if (url.tls) {
    const auto& context = impl->tls->get();
    if (!context) co_return Unexpected(context.error());
    co_return co_await detail::exchange_tls(**context, url, request, sink, interrupt);
  }
  co_return co_await detail::exchange_plain(url, request, sink, interrupt, impl->idle.get());
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

ClientResult<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  // Callers build a client per pairing, preload or scan; those with default settings share one
  // context, set up once for the process.
  static const auto system_store_context = std::make_shared<LazyTlsContext>(std::nullopt);
  auto impl = std::make_shared<Impl>();
  impl->tls = options.ca_file ? std::make_shared<LazyTlsContext>(options.ca_file) : system_store_context;
  impl->connect_to = options.connect_to;
  if (options.idle_connections > 0)
    impl->idle = std::make_shared<detail::IdleConnections>(options.idle_connections);
  return HttpClient(std::move(impl));
}

asio::awaitable<ClientResult<ClientResponse>> HttpClient::send(ClientRequest request) const {
  if (auto refused = check_request(request)) co_return Unexpected(std::move(*refused));
  auto url = parse_client_url(request.url);
  if (!url) co_return Unexpected(std::move(url).error());
  url->connect_to = impl_->connect_to;

  const auto timeout = request.timeout;
  auto work = [impl = impl_, url = std::move(url.value()), request = std::move(request)](
                  detail::Interrupt& interrupt) -> asio::awaitable<ClientResult<ClientResponse>> {
    MemorySink sink;
    auto head = co_await exchange(impl, url, request, sink, interrupt);
    if (!head) co_return Unexpected(std::move(head).error());
    co_return ClientResponse{head->status, std::move(head->headers), std::move(sink.body)};
  };
  auto result = co_await race_deadline<ClientResponse>(timeout, std::move(work));
  co_return result;
}

asio::awaitable<ClientResult<DownloadResponse>> HttpClient::download_to_file(
    ClientRequest request, std::filesystem::path destination,
    std::shared_ptr<async::BlockingPool> file_pool) const {
  if (auto refused = check_request(request)) co_return Unexpected(std::move(*refused));
  auto url = parse_client_url(request.url);
  if (!url) co_return Unexpected(std::move(url).error());
  url->connect_to = impl_->connect_to;
  if (!file_pool) co_return Unexpected(pool_stopped(destination));
  auto sink = std::make_shared<FileSink>(std::move(destination), std::move(file_pool));
  if (auto failed = co_await sink->open()) co_return Unexpected(std::move(*failed));

  const auto timeout = request.timeout;
  auto work = [impl = impl_, url = std::move(url.value()), request = std::move(request),
               sink](detail::Interrupt& interrupt) -> asio::awaitable<ClientResult<DownloadResponse>> {
    auto head = co_await exchange(impl, url, request, *sink, interrupt);
    if (!head) co_return Unexpected(std::move(head).error());
    const bool kept = sink->wants_body(head->status);
    if (kept) {
      if (auto failed = co_await sink->commit()) co_return Unexpected(std::move(*failed));
    }
    co_return DownloadResponse{head->status, std::move(head->headers), kept ? sink->written() : 0};
  };
  auto result = co_await race_deadline<DownloadResponse>(timeout, std::move(work));
  // The temporary file goes before the caller hears of the outcome, whatever it is; after a
  // deadline this waits for a write still running on the pool, and later writes find it gone.
  co_await sink->discard_on_pool();
  co_return result;
}

bool is_download_temporary_name(std::string_view name, std::string_view destination_name) {
  return platform::is_mkstemp_name_of(name, destination_name);
}

}  // namespace qm::net
