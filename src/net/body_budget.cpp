#include "net/body_budget.hpp"

namespace qm::net {

namespace {

using PeerBytes = std::unordered_map<PeerGroup, std::size_t, PeerGroupHash>;

// `held` less `less` plus `more` stays within `limit`, without overflow; `less` is part of `held`.
bool within(std::size_t held, std::size_t less, std::size_t more, std::size_t limit) {
  const std::size_t rest = held - less;
  return rest <= limit && more <= limit - rest;
}

std::size_t bytes_of(const PeerBytes& counts, const PeerGroup& group) {
  const auto found = counts.find(group);
  return found == counts.end() ? 0 : found->second;
}

void add_to(PeerBytes& counts, const PeerGroup& group, std::size_t less, std::size_t more) {
  if (less == more) return;
  const auto found = counts.find(group);
  const std::size_t now = (found == counts.end() ? 0 : found->second) - less + more;
  if (now != 0) {
    counts[group] = now;
  } else if (found != counts.end()) {
    counts.erase(found);
  }
}

}  // namespace

bool BodyBudget::Hold::grow_to(std::size_t bytes) {
  if (bytes <= charge_.bytes) return true;
  const Charge grown{bytes, small_at(holder_, bytes)};
  if (!budget_.change(holder_, charge_, grown)) return false;
  charge_ = grown;
  return true;
}

void BodyBudget::Hold::release() {
  if (charge_.bytes > 0) budget_.change(holder_, charge_, Charge{0, small_at(holder_, 0)});
  charge_ = Charge{0, small_at(holder_, 0)};
}

bool BodyBudget::small_at(const Holder& holder, std::size_t bytes) {
  return holder.announced ? *holder.announced <= kSmallBodyBytes : bytes <= kSmallBodyBytes;
}

bool BodyBudget::fits(const Holder& holder, std::size_t bytes) const {
  std::lock_guard lock(mutex_);
  return allows(holder, Charge{0, small_at(holder, 0)}, Charge{bytes, small_at(holder, bytes)});
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool BodyBudget::allows(const Holder& holder, Charge from, Charge to) const {
  const std::size_t local_reserve = total_ / 4;
  const std::size_t small_reserve = total_ / 16;
  const std::size_t peer_share = total_ / 8;
  const std::size_t from_big = from.small ? 0 : from.bytes;
  const std::size_t to_big = to.small ? 0 : to.bytes;
  if (!within(held_, from.bytes, to.bytes, total_)) return false;
  if (!within(held_big_, from_big, to_big, total_ - small_reserve)) return false;
  if (!holder.remote) return true;
  if (!within(held_remote_, from.bytes, to.bytes, total_ - local_reserve)) return false;
  // Remote big bodies stop short of both reserves, so a remote press still finds room.
  if (!within(held_remote_big_, from_big, to_big, total_ - local_reserve - small_reserve)) return false;
  if (!within(bytes_of(per_peer_, *holder.remote), from.bytes, to.bytes, peer_share)) return false;
  // A host forms as many IPv6 addresses in its /64 as it likes: the /64 shares one eighth.
  if (const auto network = holder.remote->network();
      network && !within(bytes_of(per_network_, *network), from.bytes, to.bytes, peer_share)) {
    return false;
  }
  return true;
}

bool BodyBudget::change(const Holder& holder, Charge from, Charge to) {
  std::lock_guard lock(mutex_);
  // Giving back always fits; growing is judged with what the hold gives up counted out.
  if (to.bytes > from.bytes && !allows(holder, from, to)) return false;
  const std::size_t from_big = from.small ? 0 : from.bytes;
  const std::size_t to_big = to.small ? 0 : to.bytes;
  held_ = held_ - from.bytes + to.bytes;
  held_big_ = held_big_ - from_big + to_big;
  if (holder.remote) {
    held_remote_ = held_remote_ - from.bytes + to.bytes;
    held_remote_big_ = held_remote_big_ - from_big + to_big;
    add_to(per_peer_, *holder.remote, from.bytes, to.bytes);
    if (const auto network = holder.remote->network()) add_to(per_network_, *network, from.bytes, to.bytes);
  }
  return true;
}

}  // namespace qm::net
