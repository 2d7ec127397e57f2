#include "async/blocking_pool.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/signal_blocker.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qm::async {

namespace asio = boost::asio;

std::string JoinError::message() const {
  if (kind == Kind::Cancelled) return "blocking task was cancelled";
  if (detail.empty()) return "blocking task failed";
  return "blocking task failed: " + detail;
}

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

// Threads are started as work arrives, up to the limit, and then kept: most runs need few of them,
// and starting them all before the service listens would only delay it.
struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : limit(std::max<std::size_t>(1, threads)) {}

  void post(BlockingJob job) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(job));
    if (stopped || queue.size() <= idle || workers.size() >= limit) {
      wake.notify_one();
      return;
    }
    try {
      // Signals stay with the io threads; children started from the pool inherit the blocked set.
      asio::detail::signal_blocker blocked;
      workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (!workers.empty()) return;  // a running thread takes it
      // No thread will ever take it: drop it now rather than leave its caller waiting.
      BlockingJob unrun = std::move(queue.back());
      queue.pop_back();
      lock.unlock();
    }
  }

  void work() {
    std::unique_lock lock(mutex);
    while (!stopped) {
      if (queue.empty()) {
        ++idle;
        wake.wait(lock);
        --idle;
        continue;
      }
      BlockingJob job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    wake.notify_all();
  }

  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<BlockingJob> queue;
  std::vector<std::thread> workers;  // only grows, and never after stop
  std::size_t idle = 0;
  bool stopped = false;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() {
  impl_->stop();
  for (std::thread& worker : impl_->workers) worker.join();
  // Dropped unrun: each job's destructor resumes its caller with false.
  std::deque<BlockingJob> unrun = std::move(impl_->queue);
}

void BlockingPool::stop() { impl_->stop(); }

asio::awaitable<bool> BlockingPool::run(std::function<void()> work) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &work](auto handler) {
        asio::any_io_executor caller = asio::get_associated_executor(handler);
        impl_->post(BlockingJob(std::move(work), BlockingJob::Handler(std::move(handler)), caller));
      },
      asio::use_awaitable);
}

}  // namespace qm::async
