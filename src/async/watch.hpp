#pragma once
// A watch channel: one current value with a version, any number of senders and receivers. Receivers
// learn that the value changed (not every intermediate value) and learn when every sender is gone.
//
//   auto [stop_tx, stop_rx] = qm::async::Watch<bool>::channel(false);
//   asio::awaitable<void> wait_for_stop(qm::async::Watch<bool>::Receiver rx) {
//     while (co_await rx.changed()) {           // false: every sender is gone
//       if (rx.borrow_and_update()) co_return;  // true was sent
//     }
//   }
//   stop_tx.send(true);
//
// Readers copy the value under a short internal read lock; nothing waits for a new value except
// changed(). Sender and receiver ends are cheap to copy; each copy counts as one more sender or receiver.
// To race a wait against another operation (`||`) on a multi-threaded io_context, run the coroutine on
// a strand: asio's cancellation slots are not thread-safe.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "async/wait_queue.hpp"

namespace qm::async {

template <class T>
class Watch {
  struct State;

 public:
  class Receiver;

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { state_->senders.fetch_add(1); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (state_ && state_->senders.fetch_sub(1) == 1) state_->wake_receivers();
    }

    // Stores the value and wakes the receivers, but only while a receiver exists: with none it
    // changes nothing and answers false.
    bool send(T value) {
      {
        std::unique_lock lock(state_->value_lock);
        if (state_->receivers.load() == 0) return false;
        state_->value = std::move(value);
        state_->version.fetch_add(1);
      }
      state_->wake_receivers();
      return true;
    }

    // Stores the value whether or not a receiver exists; answers the value it replaced.
    T send_replace(T value) {
      {
        std::unique_lock lock(state_->value_lock);
        std::swap(state_->value, value);
        state_->version.fetch_add(1);
      }
      state_->wake_receivers();
      return value;
    }

    // Changes the value in place under the write lock; always counts as a change.
    template <class Modify>
    void send_modify(Modify&& modify) {
      {
        std::unique_lock lock(state_->value_lock);
        std::forward<Modify>(modify)(state_->value);
        state_->version.fetch_add(1);
      }
      state_->wake_receivers();
    }

    T borrow() const {
      std::shared_lock lock(state_->value_lock);
      return state_->value;
    }

    // A new receiver that has seen the current value.
    Receiver subscribe() const { return Receiver(state_); }

    std::size_t receiver_count() const { return state_->receivers.load(); }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { state_->senders.fetch_add(1); }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
      state_->receivers.fetch_add(1);
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      std::swap(seen_, other.seen_);
      return *this;
    }
    ~Receiver() {
      if (state_) state_->receivers.fetch_sub(1);
    }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
      std::shared_lock lock(state_->value_lock);
      return state_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
      std::shared_lock lock(state_->value_lock);
      seen_ = state_->version.load();
      return state_->value;
    }

    bool has_changed() const { return state_->version.load() != seen_; }

    // Completes when a version newer than the last one seen exists (and marks it seen): true; or when
    // every sender is gone and no newer version exists: false. The value held when the wait begins
    // counts only if it is newer than the one last seen. Throws boost::system::system_error
    // (operation_aborted) when the wait is cancelled.
    boost::asio::awaitable<bool> changed() {
      for (;;) {
        // A caller that asked to cancel discards the answer: leave the change unseen for next time.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
          throw boost::system::system_error(boost::asio::error::operation_aborted,
                                            "Watch::Receiver::changed");
        }
        const std::uint64_t current = state_->version.load();
        if (current != seen_) {
          seen_ = current;
          co_return true;
        }
        if (state_->senders.load() == 0) co_return false;
        auto result = co_await state_->queue.wait(0, [this](detail::Lock&) {
          return state_->version.load() != seen_ || state_->senders.load() == 0;
        });
        if (result) throw boost::system::system_error(result, "Watch::Receiver::changed");
      }
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      state_->receivers.fetch_add(1);
      seen_ = state_->version.load();
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  // A new channel holding `initial` (version 0, seen by the receiver it answers).
  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    Sender sender(state);
    Receiver receiver(state);
    return {std::move(sender), std::move(receiver)};
  }

 private:
  struct State final : detail::WaitOwner {
    explicit State(T initial) : value(std::move(initial)) {}

    void wake_receivers() {
      detail::Wakeups wakeups;
      detail::Lock lock(queue.mutex());
      queue.wake_all(lock, wakeups);
    }
    void on_waiter_left(detail::Lock&, detail::Wakeups&) override {}
    void give_back(int) override {}

    mutable std::shared_mutex value_lock;
    T value;  // guarded by value_lock
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::size_t> senders{0};
    std::atomic<std::size_t> receivers{0};
    detail::WaitQueue queue{*this, /*grants_ownership=*/false};
  };
};

}  // namespace qm::async
