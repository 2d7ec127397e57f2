#pragma once
// The guard the awaitable locks of this folder hand out: it holds its owner's lock until it is
// destroyed, unlocked or moved from, and then releases it exactly once. Not for use outside it.

#include <utility>

namespace qm::async::detail {

template <class Owner, void (Owner::*Release)()>
class [[nodiscard]] OwnershipGuard {
 public:
  OwnershipGuard(OwnershipGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

  OwnershipGuard& operator=(OwnershipGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }

  ~OwnershipGuard() { unlock(); }

  // Releases early; the guard then holds nothing.
  void unlock() {
    if (auto* owner = std::exchange(owner_, nullptr)) (owner->*Release)();
  }

  bool owns_lock() const { return owner_ != nullptr; }

 private:
  friend Owner;
  explicit OwnershipGuard(Owner* owner) : owner_(owner) {}
  Owner* owner_;
};

}  // namespace qm::async::detail
