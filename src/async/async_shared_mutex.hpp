#pragma once
// An awaitable read-write lock, fair in arrival order: a waiting writer holds back readers that come
// after it, so a stream of readers cannot starve a save. Guards may be held across co_await.
//
//   qm::async::AsyncSharedMutex scene_lock;   // guards `scene` and its revision, across each save
//   asio::awaitable<Revision> save(Scene next) {
//     auto writing = co_await scene_lock.lock();
//     ...                                      // readers wait until `writing` goes out of scope
//   }
//   asio::awaitable<Scene> read() {
//     auto reading = co_await scene_lock.lock_shared();
//     co_return scene;
//   }
//
// Destroying the lock while it is held is a bug; coroutines still waiting are destroyed, never resumed.
// A wait abandoned through its cancellation slot throws boost::system::system_error (operation_aborted).
// To race a wait against another operation (`||`) on a multi-threaded io_context, run the coroutine on
// a strand: asio's cancellation slots are not thread-safe.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "async/ownership_guard.hpp"
#include "async/wait_queue.hpp"

namespace qm::async {

class AsyncSharedMutex : private detail::WaitOwner {
  void release_shared();
  void release_exclusive();

 public:
  // Exclusive (writer) ownership.
  using Guard = detail::OwnershipGuard<AsyncSharedMutex, &AsyncSharedMutex::release_exclusive>;
  // Shared (reader) ownership.
  using SharedGuard = detail::OwnershipGuard<AsyncSharedMutex, &AsyncSharedMutex::release_shared>;

  AsyncSharedMutex();
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;
  ~AsyncSharedMutex() = default;

  boost::asio::awaitable<Guard> lock();
  boost::asio::awaitable<SharedGuard> lock_shared();
  std::optional<Guard> try_lock();
  std::optional<SharedGuard> try_lock_shared();

 private:
  enum Tag : int { Shared = 1, Exclusive = 2 };
  // Under the lock: hand ownership to the waiters at the front that may now have it.
  void admit(detail::Lock& lock, detail::Wakeups& wakeups);
  void on_waiter_left(detail::Lock& lock, detail::Wakeups& wakeups) override;
  void give_back(int tag) override;

  // Guarded by queue_.mutex().
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitQueue queue_;
};

}  // namespace qm::async
