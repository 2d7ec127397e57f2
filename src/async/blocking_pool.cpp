#include "async/blocking_pool.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::async {

namespace asio = boost::asio;

std::string JoinError::message() const {
  if (kind == Kind::Cancelled) return "blocking task was cancelled";
  if (detail.empty()) return "blocking task failed";
  return "blocking task failed: " + detail;
}

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

namespace {

// Travels to the pool and back. If the pool drops it unrun, its destructor still resumes the caller.
class BlockingJob {
 public:
  using Handler = asio::any_completion_handler<void(bool)>;

  BlockingJob(std::function<void()> work, Handler handler, asio::any_io_executor caller)
      : work_(std::move(work)),
        handler_(std::move(handler)),
        // Tracked: the caller's io_context must not run out of work while the job is away.
        caller_(asio::prefer(caller, asio::execution::outstanding_work.tracked)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (handler_) finish(false);
  }

  void operator()() {
    work_();
    finish(true);
  }

 private:
  void finish(bool ran) {
    work_ = nullptr;
    asio::post(caller_, [handler = std::move(handler_), ran]() mutable { std::move(handler)(ran); });
    handler_ = nullptr;
    caller_ = {};
  }

  std::function<void()> work_;
  Handler handler_;
  asio::any_io_executor caller_;
};

}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() {
  impl_->pool.stop();
  impl_->pool.join();
}

void BlockingPool::stop() { impl_->pool.stop(); }

asio::awaitable<bool> BlockingPool::run(std::function<void()> work) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &work](auto handler) {
        asio::any_io_executor caller = asio::get_associated_executor(handler);
        asio::post(impl_->pool,
                   BlockingJob(std::move(work), BlockingJob::Handler(std::move(handler)), caller));
      },
      asio::use_awaitable);
}

}  // namespace qm::async
