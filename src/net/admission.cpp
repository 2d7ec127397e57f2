#include "net/admission.hpp"

#include <algorithm>

namespace qm::net {

AdmissionLimits AdmissionLimits::of(std::size_t cap, std::size_t most_per_address) {
  AdmissionLimits l;
  l.cap = cap;
  // At least one even for a tiny cap, or no connection could ever give way.
  l.hand_overs = std::max<std::size_t>(std::min<std::size_t>(16, cap / 4), 1);
  const std::size_t reserve = std::min(std::max<std::size_t>(cap / 16, 4), cap / 4);
  l.remote_share = cap - reserve;
  l.per_address = std::max<std::size_t>(std::min(most_per_address, cap / 4), 1);
  l.per_network = std::max<std::size_t>(cap / 2, 1);
  return l;
}

bool VictimScope::holds(const ConnectionView& c) const {
  switch (kind) {
    case Kind::Anyone:
      return true;
    case Kind::Remote:
      return c.remote.has_value();
    case Kind::Network:
      return c.remote && c.remote->network() == network;
  }
  return false;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::optional<std::size_t> choose_victim(std::span<const ConnectionView> connections,
                                         const VictimScope& scope, Clock::time_point now) {
  std::optional<std::size_t> waiting;  // the longest waiting for a head
  std::optional<std::size_t> slowest;  // the slowest transfer below the floor
  double slowest_rate = 0;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const ConnectionView& c = connections[i];
    if (!scope.holds(c)) continue;
    if (c.stage == ConnectionStage::WaitingForHead) {
      if (!waiting || c.since < connections[*waiting].since) waiting = i;
      continue;
    }
    if (waiting || (c.stage != ConnectionStage::ReadingBody && c.stage != ConnectionStage::Answering))
      continue;
    if (now - c.since < kSlowTransferAfter) continue;
    const double rate = static_cast<double>(c.bytes_moved) / seconds_between(c.since, now);
    if (rate >= static_cast<double>(kSlowTransferBytesPerSecond)) continue;
    if (!slowest || rate < slowest_rate) {
      slowest = i;
      slowest_rate = rate;
    }
  }
  return waiting ? waiting : slowest;
}

}  // namespace qm::net
