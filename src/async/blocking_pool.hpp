#pragma once
// A thread pool for blocking work (file writes, folder scans, child processes), apart from the
// io_context threads so that blocking never stalls a handler. run_blocking posts the work there and
// resumes the awaiting coroutine on its own executor.
//
//   qm::async::BlockingPool pool(4);             // declare after the io_context: destroyed first
//   asio::awaitable<void> save(qm::async::BlockingPool& pool, Document document) {
//     auto written = co_await qm::async::run_blocking(pool, [&] { return write_atomically(document); });
//     if (!written) co_return report(written.error().message());   // the work threw or never ran
//     use(*written);                                                // what the work returned
//   }
//
// Threads start as work arrives, up to the count given, and stay. Work that is running when the pool is
// destroyed finishes first; work still queued is dropped and its caller gets JoinError::Kind::Cancelled.
// While work is outstanding its caller's io_context keeps running.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "expected/expected.hpp"

namespace qm::async {

// Why blocking work produced no result.
struct JoinError {
  enum class Kind { Failed, Cancelled };
  Kind kind;
  std::string detail;  // what the work threw, when it threw something that says

  std::string message() const;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Joins the threads; work still queued is dropped (its callers get Cancelled).
  ~BlockingPool();

  // Takes no more work off the queue: running work finishes, queued and later work is dropped when
  // the pool is destroyed. The first step of shutting the process down.
  void stop();

  // Runs `work` on a pool thread; answers whether it ran (false: dropped unrun).
  boost::asio::awaitable<bool> run(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class Work>
using BlockingResult = Expected<std::invoke_result_t<Work&>, JoinError>;

template <class Work>
boost::asio::awaitable<BlockingResult<Work>> run_blocking(BlockingPool& pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  // Written only on the pool thread while this coroutine is suspended, read after it resumes.
  std::optional<BlockingResult<Work>> outcome;
  const bool ran = co_await pool.run([&work, &outcome] {
    try {
      if constexpr (std::is_void_v<Value>) {
        work();
        outcome.emplace();
      } else {
        outcome.emplace(work());
      }
    } catch (const std::exception& failure) {
      outcome.emplace(Unexpected(JoinError{JoinError::Kind::Failed, failure.what()}));
    } catch (...) {
      outcome.emplace(Unexpected(JoinError{JoinError::Kind::Failed, {}}));
    }
  });
  if (!ran || !outcome) co_return Unexpected(JoinError{JoinError::Kind::Cancelled, {}});
  co_return std::move(*outcome);
}

}  // namespace qm::async
