#include "async/semaphore.hpp"

#include <boost/system/system_error.hpp>
#include <utility>

namespace qm::async {

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : available_(permits), queue_(*this, /*grants_ownership=*/true) {}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  auto result = co_await queue_.wait(0, [this](detail::Lock& lock) {
    if (available_ == 0 || queue_.has_waiters(lock)) return false;
    --available_;
    return true;
  });
  if (result) throw boost::system::system_error(result, "AsyncSemaphore::acquire");
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  detail::Lock lock(queue_.mutex());
  if (available_ == 0 || queue_.has_waiters(lock)) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  detail::Lock lock(queue_.mutex());
  return available_;
}

void AsyncSemaphore::release_one() {
  detail::Wakeups wakeups;
  detail::Lock lock(queue_.mutex());
  // The permit passes straight to the next waiter, so a newcomer cannot take it first.
  if (!queue_.wake_front(lock, wakeups)) ++available_;
}

void AsyncSemaphore::on_waiter_left(detail::Lock&, detail::Wakeups&) {}

void AsyncSemaphore::give_back(int) { release_one(); }

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (auto* semaphore = std::exchange(semaphore_, nullptr)) semaphore->release_one();
}

}  // namespace qm::async
