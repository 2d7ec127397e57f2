#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it subscribed, in order.
// The channel keeps the most recent `capacity` values (capacity rounded up to a power of two); a
// receiver that falls further behind is told how many it missed and goes on with the oldest value
// still held. Sending never waits.
//
//   auto changes = qm::async::Broadcast<ChangeEvent>::channel(128);
//   auto stream = changes.subscribe();
//   changes.send(event);                         // 0 receivers: the value is dropped
//   auto received = co_await stream.recv();
//   if (auto* event = std::get_if<ChangeEvent>(&received)) write(*event);
//   else if (std::holds_alternative<Broadcast<ChangeEvent>::Lagged>(received)) continue;
//   else break;                                  // Closed: every sender is gone
//
// recv() may be cancelled (for example raced against a timer with `||`) without losing a value.
// To race a wait against another operation (`||`) on a multi-threaded io_context, run the coroutine on
// a strand: asio's cancellation slots are not thread-safe.

#include <bit>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "async/wait_queue.hpp"

namespace qm::async {

template <class T>
class Broadcast {
  struct State;

 public:
  // The receiver fell behind: `missed` values were overwritten before it read them.
  struct Lagged {
    std::uint64_t missed;
    bool operator==(const Lagged&) const = default;
  };
  // Every sender is gone and every value held for this receiver was read.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  using Received = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      Receiver dropped(std::move(*this));
      state_ = std::move(other.state_);
      next_ = other.next_;
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      detail::Lock lock(state_->queue.mutex());
      --state_->receivers;
    }

    // The next value, Lagged, or Closed. Throws boost::system::system_error (operation_aborted) when
    // the wait is cancelled; no value is consumed then.
    boost::asio::awaitable<Received> recv() {
      for (;;) {
        // Once the caller has asked to cancel (say its timer won a race), the caller would discard
        // whatever this returns: take nothing then, so the value stays for the next recv().
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
          throw boost::system::system_error(boost::asio::error::operation_aborted,
                                            "Broadcast::Receiver::recv");
        }
        if (auto received = try_recv()) co_return std::move(*received);
        auto result = co_await state_->queue.wait(
            0, [this](detail::Lock&) { return next_ < state_->tail || state_->senders == 0; });
        if (result) throw boost::system::system_error(result, "Broadcast::Receiver::recv");
      }
    }

    // Like recv(), but answers nothing instead of waiting.
    std::optional<Received> try_recv() {
      detail::Lock lock(state_->queue.mutex());
      const std::uint64_t tail = state_->tail;
      const std::uint64_t capacity = state_->slots.size();
      if (tail - next_ > capacity) {
        const std::uint64_t oldest = tail - capacity;
        const Lagged lagged{oldest - next_};
        next_ = oldest;
        return Received(std::in_place_index<1>, lagged);
      }
      if (next_ < tail) {
        const T& value = *state_->slots[next_ & (capacity - 1)];
        ++next_;
        return Received(std::in_place_index<0>, value);
      }
      if (state_->senders == 0) return Received(std::in_place_index<2>);
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;  // sequence number of the next value to read
  };

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      detail::Lock lock(state_->queue.mutex());
      ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      detail::Wakeups wakeups;
      detail::Lock lock(state_->queue.mutex());
      if (--state_->senders == 0) state_->queue.wake_all(lock, wakeups);
    }

    // Answers how many receivers will see the value; with none the value is dropped and 0 answered.
    std::size_t send(T value) {
      detail::Wakeups wakeups;
      detail::Lock lock(state_->queue.mutex());
      if (state_->receivers == 0) return 0;
      const std::uint64_t capacity = state_->slots.size();
      state_->slots[state_->tail & (capacity - 1)] = std::move(value);
      ++state_->tail;
      state_->queue.wake_all(lock, wakeups);
      return state_->receivers;
    }

    // A receiver that sees the values sent from now on.
    Receiver subscribe() const {
      detail::Lock lock(state_->queue.mutex());
      ++state_->receivers;
      Receiver receiver(state_);
      receiver.next_ = state_->tail;
      return receiver;
    }

    std::size_t receiver_count() const {
      detail::Lock lock(state_->queue.mutex());
      return state_->receivers;
    }

    // The capacity after rounding up.
    std::size_t capacity() const { return state_->slots.size(); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // `capacity` must be at least 1; it is rounded up to the next power of two.
  static Sender channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    auto state = std::make_shared<State>(std::bit_ceil(capacity));
    return Sender(std::move(state));
  }

 private:
  struct State final : detail::WaitOwner {
    explicit State(std::size_t capacity) : slots(capacity) {}
    void on_waiter_left(detail::Lock&, detail::Wakeups&) override {}
    void give_back(int) override {}

    // All guarded by queue.mutex().
    std::vector<std::optional<T>> slots;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    detail::WaitQueue queue{*this, /*grants_ownership=*/false};
  };
};

}  // namespace qm::async
