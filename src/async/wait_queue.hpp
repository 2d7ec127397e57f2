#pragma once
// The waiting list shared by every awaitable lock and channel of this folder. Not for use outside it.
//
// A waiter is an asio completion handler, never a raw coroutine handle, so that each way a wait can end
// is clean:
//   - woken: the handler is posted to its own executor, never run on the waking thread;
//   - cancelled through its cancellation slot (for example the losing side of `a || b`): it leaves the
//     list and completes with operation_aborted;
//   - its io_context is destroyed while it waits: the handler (and the coroutine frame it owns) is
//     destroyed during the context's shutdown and is never resumed later;
//   - the primitive is destroyed while it waits: the handler is destroyed likewise.
// Ownership handed to a waiter (a lock, a permit) travels with the posted handler; if that handler is
// destroyed before it runs, the ownership is given back, so a lock is never lost with a dead waiter.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm::async::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
using Lock = std::unique_lock<std::mutex>;

struct Waiter;
class WaitQueue;

// Waiters to resume, gathered under the queue's lock and posted once it is released: the destructor
// posts, so declare a Wakeups before taking the lock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

 private:
  friend class WaitQueue;
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    boost::system::error_code result;
    bool carries_grant;
  };
  std::vector<Entry> entries_;
};

// What a primitive tells its queue.
class WaitOwner {
 public:
  // With the lock held, after a waiter left without being woken (cancelled): wake whoever may now go.
  virtual void on_waiter_left(Lock& lock, Wakeups& wakeups) = 0;
  // Without the lock: a grant handed to a waiter came back because its handler was destroyed unrun.
  virtual void give_back(int tag) = 0;

 protected:
  ~WaitOwner() = default;
};

class WaitQueue {
 public:
  // `grants_ownership`: a wake hands the waiter something it must give back (a lock, a permit).
  WaitQueue(WaitOwner& owner, bool grants_ownership);
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Destroys the handlers of waiters still waiting; they are never resumed.
  ~WaitQueue();

  std::mutex& mutex() const { return mutex_; }

  // Waits until `ready_now` (called under the lock, at once and never again) is true or a wake picks
  // this waiter. Yields operation_aborted when cancelled.
  boost::asio::awaitable<boost::system::error_code> wait(int tag, std::function<bool(Lock&)> ready_now);

  // The following are called with the lock held.
  bool has_waiters(Lock& lock);
  // Wakes the first waiter still waiting when `accept` (no side effects) takes its tag; answers the
  // woken waiter's tag, or nothing when none was woken.
  std::optional<int> wake_front_if(Lock& lock, Wakeups& wakeups, const std::function<bool(int tag)>& accept);
  bool wake_front(Lock& lock, Wakeups& wakeups);
  void wake_all(Lock& lock, Wakeups& wakeups);

 private:
  void enqueue(WaitHandler handler, boost::asio::any_io_executor executor, int tag,
               const std::function<bool(Lock&)>& ready_now);
  friend struct Waiter;
  friend class Wakeups;
  void prune(Lock& lock);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  WaitOwner& owner_;
  const bool grants_ownership_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qm::async::detail
