#pragma once
// A counting semaphore; waiters get permits in arrival order. A permit returns on every path.
//
//   qm::async::AsyncSemaphore downloads(2);          // at most two downloads at once
//   asio::awaitable<void> import_job() {
//     auto permit = co_await downloads.acquire();
//     co_await download();
//   }                                                // permit returned here
//
// Destroying the semaphore while permits are out is a bug; coroutines still waiting are destroyed,
// never resumed. A wait abandoned through its cancellation slot throws boost::system::system_error.
// To race a wait against another operation (`||`) on a multi-threaded io_context, run the coroutine on
// a strand: asio's cancellation slots are not thread-safe.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "async/wait_queue.hpp"

namespace qm::async {

class AsyncSemaphore : private detail::WaitOwner {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();
    bool holds_permit() const { return semaphore_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
    AsyncSemaphore* semaphore_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore() = default;

  boost::asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  void release_one();
  void on_waiter_left(detail::Lock& lock, detail::Wakeups& wakeups) override;
  void give_back(int tag) override;

  std::size_t available_;  // guarded by queue_.mutex()
  mutable detail::WaitQueue queue_;
};

}  // namespace qm::async
