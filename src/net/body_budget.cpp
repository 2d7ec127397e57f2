#include "net/body_budget.hpp"

namespace qm::net {

namespace {

// `held` + `more` stays within `limit`, without overflow.
bool fits(std::size_t held, std::size_t more, std::size_t limit) {
  return held <= limit && more <= limit - held;
}

}  // namespace

bool BodyBudget::Hold::grow_to(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_.take(holder_, bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void BodyBudget::Hold::release() {
  if (bytes_ > 0) budget_.give_back(holder_, bytes_);
  bytes_ = 0;
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool BodyBudget::take(const Holder& holder, std::size_t bytes) {
  const std::size_t local_reserve = total_ / 4;
  const std::size_t small_reserve = total_ / 16;
  const std::size_t peer_share = total_ / 8;
  std::lock_guard lock(mutex_);
  if (!fits(held_, bytes, total_)) return false;
  if (!holder.small && !fits(held_big_, bytes, total_ - small_reserve)) return false;
  if (holder.remote) {
    if (!fits(held_remote_, bytes, total_ - local_reserve)) return false;
    // Remote big bodies stop short of both reserves, so a remote press still finds room.
    if (!holder.small && !fits(held_remote_big_, bytes, total_ - local_reserve - small_reserve)) return false;
    const auto found = per_peer_.find(*holder.remote);
    if (!fits(found == per_peer_.end() ? 0 : found->second, bytes, peer_share)) return false;
    per_peer_[*holder.remote] += bytes;
    held_remote_ += bytes;
    if (!holder.small) held_remote_big_ += bytes;
  }
  held_ += bytes;
  if (!holder.small) held_big_ += bytes;
  return true;
}

void BodyBudget::give_back(const Holder& holder, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  if (!holder.small) held_big_ -= bytes;
  if (holder.remote) {
    held_remote_ -= bytes;
    if (!holder.small) held_remote_big_ -= bytes;
    const auto found = per_peer_.find(*holder.remote);
    if (found != per_peer_.end() && (found->second -= bytes) == 0) per_peer_.erase(found);
  }
}

}  // namespace qm::net
