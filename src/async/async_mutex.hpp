#pragma once
// An awaitable mutex: a waiting coroutine yields its thread instead of blocking it, waiters are served
// in arrival order, and the guard may be held across co_await and released on another thread.
//
//   qm::async::AsyncMutex sessions_lock;   // guards `sessions`
//   asio::awaitable<void> purge() {
//     auto guard = co_await sessions_lock.lock();
//     sessions.clear();
//   }                                       // released here, on every path
//
// Destroying the mutex while it is held is a bug; coroutines still waiting for it are destroyed, never
// resumed. A wait abandoned through its cancellation slot completes with operation_aborted, which
// lock() turns into a boost::system::system_error.
// To race a wait against another operation (`||`) on a multi-threaded io_context, run the coroutine on
// a strand: asio's cancellation slots are not thread-safe.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "async/ownership_guard.hpp"
#include "async/wait_queue.hpp"

namespace qm::async {

class AsyncMutex : private detail::WaitOwner {
  void release();

 public:
  using Guard = detail::OwnershipGuard<AsyncMutex, &AsyncMutex::release>;

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() = default;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void on_waiter_left(detail::Lock& lock, detail::Wakeups& wakeups) override;
  void give_back(int tag) override;

  bool locked_ = false;  // guarded by queue_.mutex()
  detail::WaitQueue queue_;
};

}  // namespace qm::async
