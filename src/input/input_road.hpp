#pragma once
// The input road's own state in the shared state: the rate windows and the replay guard, each
// behind its own mutex, the per-button dispatch lanes, the published graph's validation verdict,
// and the monotonic clock both read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "async/async_mutex.hpp"
#include "input/input_guard.hpp"
#include "input/press_dispatch.hpp"
#include "input/published_lane_check.hpp"

namespace qm::input {

struct InputRoad {
  using Clock = std::function<MonotonicTime()>;

  explicit InputRoad(std::uint64_t rate_limit_per_minute, Clock now = &std::chrono::steady_clock::now)
      : limiter(rate_limit_per_minute),
        lanes(PressLanes::create(kPressLaneCapacity, now)),
        clock(std::move(now)) {}

  async::AsyncMutex rate_lock;  // guards `limiter`; held for one check
  InputRateLimiter limiter;
  async::AsyncMutex guard_lock;  // guards `guard`; held for one check
  InputEventGuard guard;
  std::shared_ptr<PressLanes> lanes;
  PublishedLaneCheck published_check;
  Clock clock;
};

}  // namespace qm::input
