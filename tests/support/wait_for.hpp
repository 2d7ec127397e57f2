#pragma once
// Waits for a condition that another thread makes true and that no event announces (a subscriber
// count, a connection the server closes): checked every millisecond until the deadline.

#include <chrono>
#include <functional>
#include <thread>

namespace qm::test {

// True once the condition holds; false when the limit passes first.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qm::test
