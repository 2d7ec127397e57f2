#include "async/async_shared_mutex.hpp"

#include <boost/system/system_error.hpp>
#include <utility>

namespace qm::async {

AsyncSharedMutex::AsyncSharedMutex() : queue_(*this, /*grants_ownership=*/true) {}

boost::asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto result = co_await queue_.wait(Exclusive, [this](detail::Lock& lock) {
    if (writer_ || readers_ > 0 || queue_.has_waiters(lock)) return false;
    writer_ = true;
    return true;
  });
  if (result) throw boost::system::system_error(result, "AsyncSharedMutex::lock");
  co_return Guard(this);
}

boost::asio::awaitable<AsyncSharedMutex::SharedGuard> AsyncSharedMutex::lock_shared() {
  if (auto guard = try_lock_shared()) co_return std::move(*guard);
  auto result = co_await queue_.wait(Shared, [this](detail::Lock& lock) {
    if (writer_ || queue_.has_waiters(lock)) return false;
    ++readers_;
    return true;
  });
  if (result) throw boost::system::system_error(result, "AsyncSharedMutex::lock_shared");
  co_return SharedGuard(this);
}

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_lock() {
  detail::Lock lock(queue_.mutex());
  if (writer_ || readers_ > 0 || queue_.has_waiters(lock)) return std::nullopt;
  writer_ = true;
  return Guard(this);
}

std::optional<AsyncSharedMutex::SharedGuard> AsyncSharedMutex::try_lock_shared() {
  detail::Lock lock(queue_.mutex());
  if (writer_ || queue_.has_waiters(lock)) return std::nullopt;
  ++readers_;
  return SharedGuard(this);
}

void AsyncSharedMutex::admit(detail::Lock& lock, detail::Wakeups& wakeups) {
  while (!writer_) {
    auto woken =
        queue_.wake_front_if(lock, wakeups, [this](int tag) { return tag == Shared || readers_ == 0; });
    if (!woken) return;
    if (*woken == Exclusive) {
      writer_ = true;
      return;
    }
    ++readers_;
  }
}

void AsyncSharedMutex::release_shared() {
  detail::Wakeups wakeups;
  detail::Lock lock(queue_.mutex());
  --readers_;
  admit(lock, wakeups);
}

void AsyncSharedMutex::release_exclusive() {
  detail::Wakeups wakeups;
  detail::Lock lock(queue_.mutex());
  writer_ = false;
  admit(lock, wakeups);
}

// A writer that gives up its place may have been all that held back the readers behind it.
void AsyncSharedMutex::on_waiter_left(detail::Lock& lock, detail::Wakeups& wakeups) { admit(lock, wakeups); }

void AsyncSharedMutex::give_back(int tag) {
  if (tag == Exclusive) {
    release_exclusive();
  } else {
    release_shared();
  }
}

}  // namespace qm::async
