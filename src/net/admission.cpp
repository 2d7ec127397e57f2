#include "net/admission.hpp"

#include <algorithm>

namespace qm::net {

AdmissionLimits AdmissionLimits::of(std::size_t cap, std::size_t most_per_address) {
  AdmissionLimits l;
  l.cap = cap;
  // At least one even for a tiny cap, or no connection could ever give way.
  l.hand_overs = std::max<std::size_t>(std::min<std::size_t>(16, cap / 4), 1);
  // A quarter, rounded up, kept for loopback newcomers; a remote newcomer may still wait under a
  // tiny cap.
  l.remote_hand_overs = std::max<std::size_t>(l.hand_overs - (l.hand_overs + 3) / 4, 1);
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

Placement place_newcomer(const AdmissionLimits& limits, const std::optional<PeerGroup>& group,
                         const Occupancy& occupancy) {
  Placement placement{Placement::Kind::Now, {}};
  if (group) {
    if (occupancy.of_peer >= limits.per_address) return {Placement::Kind::Refused, {}};
    if (const auto network = group->network(); network && occupancy.of_network >= limits.per_network)
      placement = {Placement::Kind::GiveWay, VictimScope::inside(*network)};
    else if (occupancy.remote_places >= limits.remote_share)
      placement = {Placement::Kind::GiveWay, VictimScope::remote_only()};
  }
  if (placement.kind == Placement::Kind::Now && occupancy.places >= limits.cap)
    placement = {Placement::Kind::GiveWay, VictimScope::anyone()};
  if (placement.kind == Placement::Kind::GiveWay &&
      (occupancy.hand_overs >= limits.hand_overs ||
       (group && occupancy.remote_hand_overs >= limits.remote_hand_overs)))
    return {Placement::Kind::Refused, {}};
  if (group) placement.scope.newcomer_holds = occupancy.of_peer;
  return placement;
}

bool accepting_pauses(const AdmissionLimits& limits, const Occupancy& occupancy) {
  return occupancy.hand_overs >= limits.hand_overs && occupancy.remote_hand_overs < occupancy.hand_overs &&
         occupancy.places >= limits.cap;
}

namespace {

bool slow_head_in(std::span<const ConnectionView> connections, const VictimScope& scope,
                  Clock::time_point now) {
  return std::any_of(connections.begin(), connections.end(), [&](const ConnectionView& c) {
    return c.stage == ConnectionStage::WaitingForHead && now - c.since >= kSlowHeadAfter && scope.holds(c);
  });
}

}  // namespace

void discount_unacknowledged(std::span<ConnectionView> connections, const VictimScope& scope,
                             Clock::time_point now,
                             const std::function<std::optional<std::uint64_t>(std::size_t)>& unacknowledged) {
  if (slow_head_in(connections, scope, now)) return;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    ConnectionView& c = connections[i];
    if (c.stage != ConnectionStage::Answering || now - c.since < kSlowTransferAfter || !scope.holds(c))
      continue;
    if (const auto queued = unacknowledged(i)) c.bytes_moved -= std::min(*queued, c.bytes_moved);
  }
}

std::optional<std::size_t> choose_victim(std::span<const ConnectionView> connections,
                                         const VictimScope& scope, Clock::time_point now) {
  std::optional<std::size_t> waiting;  // the longest waiting for a head
  std::optional<std::size_t> brief;    // the longest the newcomer may take, were none of a second
  std::optional<std::size_t> between;  // of those, between requests
  std::optional<std::size_t> slowest;  // the slowest transfer below the floor it may take
  double slowest_rate = 0;
  auto longer = [&](std::size_t i, const std::optional<std::size_t>& than) {
    return !than || connections[i].since < connections[*than].since;
  };
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const ConnectionView& c = connections[i];
    if (!scope.holds(c)) continue;
    if (c.stage == ConnectionStage::WaitingForHead) {
      if (longer(i, waiting)) waiting = i;
      if (!scope.may_take_in_use(c)) continue;
      if (longer(i, brief)) brief = i;
      if (!c.fresh && longer(i, between)) between = i;
      continue;
    }
    if (c.stage != ConnectionStage::ReadingBody && c.stage != ConnectionStage::Answering) continue;
    if (now - c.since < kSlowTransferAfter || !scope.may_take_in_use(c)) continue;
    const double rate = static_cast<double>(c.bytes_moved) / seconds_between(c.since, now);
    if (rate >= static_cast<double>(kSlowTransferBytesPerSecond)) continue;
    if (!slowest || rate < slowest_rate) {
      slowest = i;
      slowest_rate = rate;
    }
  }
  if (waiting && now - connections[*waiting].since >= kSlowHeadAfter) return waiting;
  if (slowest) return slowest;
  return between ? between : brief;
}

GiveWay how_to_give_way(const ChosenState& chosen) {
  if (!chosen.moved_on) {
    if (chosen.seen != ConnectionStage::WaitingForHead) return GiveWay::Now;  // a slow transfer
    return chosen.waited >= kSlowHeadAfter || !chosen.head_begun ? GiveWay::Now : GiveWay::AfterThisRequest;
  }
  // Its wait for the next head has only just begun.
  if (chosen.stage == ConnectionStage::WaitingForHead)
    return chosen.head_begun ? GiveWay::AfterThisRequest : GiveWay::Now;
  // A slow head whose head came since is no whole request until its body has come too.
  if (chosen.stage == ConnectionStage::ReadingBody && chosen.seen == ConnectionStage::WaitingForHead &&
      chosen.waited >= kSlowHeadAfter)
    return GiveWay::Now;
  return GiveWay::AfterThisRequest;
}

}  // namespace qm::net
