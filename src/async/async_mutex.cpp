#include "async/async_mutex.hpp"

#include <boost/system/system_error.hpp>
#include <utility>

namespace qm::async {

AsyncMutex::AsyncMutex() : queue_(*this, /*grants_ownership=*/true) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto result = co_await queue_.wait(0, [this](detail::Lock& lock) {
    // Arrival order: a newcomer never overtakes a waiter.
    if (locked_ || queue_.has_waiters(lock)) return false;
    locked_ = true;
    return true;
  });
  if (result) throw boost::system::system_error(result, "AsyncMutex::lock");
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  detail::Lock lock(queue_.mutex());
  if (locked_ || queue_.has_waiters(lock)) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  detail::Wakeups wakeups;
  detail::Lock lock(queue_.mutex());
  // Ownership passes straight to the next waiter, so nobody can slip in between.
  if (!queue_.wake_front(lock, wakeups)) locked_ = false;
}

void AsyncMutex::on_waiter_left(detail::Lock&, detail::Wakeups&) {}

void AsyncMutex::give_back(int) { release(); }

}  // namespace qm::async
