#include "async/wait_queue.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace qm::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
class WaiterRegistry;
}

struct Waiter {
  Waiter(WaitHandler h, asio::any_io_executor ex, WaitQueue* q, int t, WaiterRegistry* r)
      : handler(std::move(h)), executor(std::move(ex)), queue(q), tag(t), registry(r) {}

  // Exactly one party ends a wait (wake, cancel, queue destruction, context shutdown): the one that
  // claims it. Only that party touches the handler afterwards.
  bool claim() { return !claimed.exchange(true); }
  static void cancel(const std::shared_ptr<Waiter>& waiter) { waiter->queue->cancel(waiter); }

  std::atomic<bool> claimed{false};
  WaitHandler handler;
  asio::any_io_executor executor;
  WaitQueue* queue;
  int tag;
  WaiterRegistry* registry;
  // Guarded by the registry's mutex.
  bool registered = false;
  std::list<std::shared_ptr<Waiter>>::iterator registry_position;
  // Guarded by the queue's mutex: where the waiter stands in the queue, so leaving it costs no scan.
  bool queued = false;
  std::list<std::shared_ptr<Waiter>>::iterator queue_position;
};

namespace {

// One per execution context: knows the waiters whose coroutines live there, so that destroying the
// context destroys them too instead of leaving handlers that a later wake would post to a dead context.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  inline static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  bool add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waiter->registry_position = waiters_.insert(waiters_.end(), waiter);
    waiter->registered = true;
    return true;
  }

  void remove(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (!waiter.registered) return;
    waiters_.erase(waiter.registry_position);
    waiter.registered = false;
  }

 private:
  void shutdown() override {
    std::list<std::shared_ptr<Waiter>> abandoned;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      abandoned.swap(waiters_);
      for (auto& waiter : abandoned) waiter->registered = false;
    }
    // Destroying a handler destroys its coroutine frame, which may release other locks: no lock held here.
    for (auto& waiter : abandoned) {
      if (!waiter->claim()) continue;
      WaitHandler handler = std::move(waiter->handler);
      handler = nullptr;
      waiter->executor = {};
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Gives a grant back when the handler that carries it is destroyed without running.
class GrantReturn {
 public:
  GrantReturn(WaitOwner* owner, int tag) : owner_(owner), tag_(tag) {}
  GrantReturn(GrantReturn&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), tag_(other.tag_) {}
  GrantReturn& operator=(GrantReturn&&) = delete;
  ~GrantReturn() {
    if (owner_ != nullptr) owner_->give_back(tag_);
  }
  void delivered() { owner_ = nullptr; }

 private:
  WaitOwner* owner_;
  int tag_;
};

struct CancelWait {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto alive = waiter.lock()) Waiter::cancel(alive);
  }
};

}  // namespace

Wakeups::~Wakeups() {
  for (auto& entry : entries_) {
    Waiter& waiter = *entry.waiter;
    GrantReturn grant(entry.carries_grant ? &waiter.queue->owner_ : nullptr, waiter.tag);
    asio::post(waiter.executor, [handler = std::move(waiter.handler), result = entry.result,
                                 grant = std::move(grant)]() mutable {
      grant.delivered();
      std::move(handler)(result);
    });
  }
}

WaitQueue::WaitQueue(WaitOwner& owner, bool grants_ownership)
    : owner_(owner), grants_ownership_(grants_ownership) {}

WaitQueue::~WaitQueue() {
  std::vector<WaitHandler> abandoned;
  {
    Lock lock(mutex_);
    for (auto& waiter : waiters_) {
      if (!waiter->claim()) continue;
      waiter->registry->remove(*waiter);
      abandoned.push_back(std::move(waiter->handler));
    }
    waiters_.clear();
  }
}

asio::awaitable<error_code> WaitQueue::wait(int tag, std::function<bool(Lock&)> ready_now) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [result] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, tag, &ready_now](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        enqueue(WaitHandler(std::move(handler)), std::move(executor), tag, ready_now);
      },
      token);
  co_return result;
}

void WaitQueue::enqueue(WaitHandler handler, asio::any_io_executor executor, int tag,
                        const std::function<bool(Lock&)>& ready_now) {
  auto& registry = asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context));
  auto slot = handler.get_cancellation_slot();
  auto waiter = std::make_shared<Waiter>(std::move(handler), std::move(executor), this, tag, &registry);
  // Connected before the waiter can be woken, so the slot is never touched once the coroutine resumed.
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter});

  bool grant_to_return = false;
  {
    Wakeups wakeups;
    Lock lock(mutex_);
    if (waiter->claimed) return;  // cancelled already; the cancellation completes it
    if (ready_now(lock)) {
      if (waiter->claim()) {
        wakeups.entries_.push_back({waiter, {}, grants_ownership_});
      } else {
        grant_to_return = grants_ownership_;
      }
    } else if (registry.add(waiter)) {
      waiter->queue_position = waiters_.insert(waiters_.end(), waiter);
      waiter->queued = true;
    } else if (waiter->claim()) {
      // The context is shutting down. The completion goes to its queue, which destroys it unrun;
      // destroying the frame here, inside its own suspension, would not be safe.
      wakeups.entries_.push_back({waiter, asio::error::operation_aborted, false});
    }
  }
  if (grant_to_return) owner_.give_back(tag);
}

// Waiters claimed by a context shutdown stay listed until they reach the front; every other way
// out of the queue unlists the waiter itself. Each is dropped once, so the cost is amortised.
void WaitQueue::prune(Lock&) {
  while (!waiters_.empty() && waiters_.front()->claimed.load()) {
    waiters_.front()->queued = false;
    waiters_.pop_front();
  }
}

bool WaitQueue::has_waiters(Lock& lock) {
  prune(lock);
  return !waiters_.empty();
}

std::optional<int> WaitQueue::wake_front_if(Lock& lock, Wakeups& wakeups,
                                            const std::function<bool(int tag)>& accept) {
  prune(lock);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> waiter = waiters_.front();
    if (!accept(waiter->tag)) return std::nullopt;
    waiters_.pop_front();
    waiter->queued = false;
    // Only a context shutdown can have claimed it meanwhile; that waiter is gone, try the next.
    if (!waiter->claim()) continue;
    waiter->registry->remove(*waiter);
    const int tag = waiter->tag;
    wakeups.entries_.push_back({std::move(waiter), {}, grants_ownership_});
    return tag;
  }
  return std::nullopt;
}

bool WaitQueue::wake_front(Lock& lock, Wakeups& wakeups) {
  return wake_front_if(lock, wakeups, [](int) { return true; }).has_value();
}

// One pass over the list: a broadcast to n waiters costs O(n), not O(n) per waiter.
void WaitQueue::wake_all(Lock&, Wakeups& wakeups) {
  std::list<std::shared_ptr<Waiter>> woken;
  woken.swap(waiters_);
  wakeups.entries_.reserve(wakeups.entries_.size() + woken.size());
  for (auto& waiter : woken) {
    waiter->queued = false;
    if (!waiter->claim()) continue;
    waiter->registry->remove(*waiter);
    wakeups.entries_.push_back({std::move(waiter), {}, grants_ownership_});
  }
}

void WaitQueue::cancel(const std::shared_ptr<Waiter>& waiter) {
  Wakeups wakeups;
  Lock lock(mutex_);
  if (!waiter->claim()) return;
  // Not listed yet when cancelled during its own initiation.
  if (waiter->queued) {
    waiters_.erase(waiter->queue_position);
    waiter->queued = false;
  }
  waiter->registry->remove(*waiter);
  wakeups.entries_.push_back({waiter, asio::error::operation_aborted, false});
  owner_.on_waiter_left(lock, wakeups);
}

}  // namespace qm::async::detail
