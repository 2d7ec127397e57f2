#pragma once
// Where a newcomer finds a place, which connection gives way when it finds none, and how that
// connection goes, decided on plain counts and a snapshot of the open connections so that the
// rules can be tested without sockets or a clock. Not for use outside src/net/.
//
//   AdmissionLimits limits = AdmissionLimits::of(cap, 64);
//   if (accepting_pauses(limits, occupancy)) ...      // newcomers wait in the listen queue
//   Placement p = place_newcomer(limits, group, occupancy);
//   discount_unacknowledged(views, p.scope, now, ask_kernel);
//   std::optional<std::size_t> victim = choose_victim(views, p.scope, now);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "net/peer_address.hpp"

namespace qm::net {

// What a connection is doing.
enum class ConnectionStage : std::uint8_t { WaitingForHead, ReadingBody, InHandler, Answering, Streaming };

// A body or an answer slower than this on average, once it has run this long, may give way: the
// kernel's buffers hide a slow reader for seconds, so only a long average tells.
inline constexpr std::uint64_t kSlowTransferBytesPerSecond = 8 * 1024;
inline constexpr std::chrono::seconds kSlowTransferAfter{5};
// A connection that has waited this long for a request head has a slow head or an idle client, and
// gives way before any other; one chosen sooner may still finish a head it has begun until this
// long after its wait began.
inline constexpr std::chrono::seconds kSlowHeadAfter{1};
// A newcomer promised a place is served or refused within this, whatever the connection that gives
// way does meanwhile.
inline constexpr std::chrono::seconds kHandOverBound{2};

// The shares of one listener's cap.
struct AdmissionLimits {
  std::size_t cap = 0;
  // Newcomers that may wait at once for the place promised them.
  std::size_t hand_overs = 0;
  // Of them, those of remote peers together; the rest is kept for loopback newcomers.
  std::size_t remote_hand_overs = 0;
  // Places that remote peers hold together; the rest is kept for loopback peers.
  std::size_t remote_share = 0;
  // Places of one remote address.
  std::size_t per_address = 0;
  // Places of one IPv6 /64.
  std::size_t per_network = 0;

  // `most_per_address` bounds the per-address quarter of the cap from above.
  static AdmissionLimits of(std::size_t cap, std::size_t most_per_address);
};

// One open connection as the accept loop saw it.
struct ConnectionView {
  ConnectionStage stage = ConnectionStage::WaitingForHead;
  // Since when it waits for a head (WaitingForHead), or since when its body or answer runs.
  std::chrono::steady_clock::time_point since;
  // Bytes of the body read, or of the answer that reached the peer, since `since`.
  std::uint64_t bytes_moved = 0;
  // The remote address it is counted as; none for a loopback peer.
  std::optional<PeerGroup> remote;
  // No request has begun on it yet: a client opens a connection to send a head at once, while one
  // between requests may have none coming.
  bool fresh = false;
  // Places its remote group holds; unused for a loopback peer.
  std::size_t group_places = 0;
};

// Among which connections a newcomer may find a place.
struct VictimScope {
  enum class Kind { Anyone, Remote, Network };
  Kind kind = Kind::Anyone;
  PeerGroup network;  // for Kind::Network: the IPv6 /64

  static VictimScope anyone() { return {}; }
  static VictimScope remote_only() { return {Kind::Remote, {}, std::nullopt}; }
  static VictimScope inside(const PeerGroup& network) { return {Kind::Network, network, std::nullopt}; }
  bool holds(const ConnectionView& c) const;

  // Places the newcomer's own remote group holds; none for a loopback newcomer. A remote connection
  // in use (a slow transfer, a head-waiter of under a second) gives way to a remote newcomer only
  // when its group holds at least two places more: peers that reconnect whatever is closed would
  // otherwise take each slow transfer of theirs as it comes of age, and hold the hand-over places
  // with their own young connections, and a peer holding fewer would never find a place. Idle
  // connections and slow heads, of a second or more, give way to anyone.
  std::optional<std::size_t> newcomer_holds;
  bool may_take_in_use(const ConnectionView& c) const {
    return !newcomer_holds || !c.remote || c.group_places >= *newcomer_holds + 2;
  }
};

// The places of one listener taken now, as a newcomer from a group sees them.
struct Occupancy {
  std::size_t places = 0;             // all of them: sessions and newcomers admitted or waiting
  std::size_t remote_places = 0;      // of them, those of counted (remote) peers
  std::size_t of_peer = 0;            // of the newcomer's own group
  std::size_t of_network = 0;         // of the newcomer's IPv6 /64, when it has one
  std::size_t hand_overs = 0;         // newcomers waiting for a promised place
  std::size_t remote_hand_overs = 0;  // of them, those of remote peers
};

// Whether a newcomer is served now, refused, or takes the place of a connection in `scope`.
struct Placement {
  enum class Kind { Now, Refused, GiveWay };
  Kind kind = Kind::Now;
  VictimScope scope;
};

// A remote address at its share is refused outright, rather than let it make others give way; a
// /64 at its share gives way inside itself; remote peers at theirs give way among themselves; any
// newcomer at the cap, among anyone. One that would make a connection give way is refused when no
// hand-over place is free for it: remote newcomers hold limits.remote_hand_overs at most, loopback
// newcomers any. `group` is none for a loopback peer; a remote newcomer's scope says how many
// places its group holds.
Placement place_newcomer(const AdmissionLimits& limits, const std::optional<PeerGroup>& group,
                         const Occupancy& occupancy);

// Whether the listener stops accepting, so that newcomers wait in the kernel's listen queue rather
// than be refused: only while every hand-over place is taken, one at least by a loopback newcomer,
// and no place is free. Remote newcomers alone never stop it, or they would keep loopback clients
// from the places kept for them; a remote newcomer past its share is refused at once instead.
bool accepting_pauses(const AdmissionLimits& limits, const Occupancy& occupancy);

// The kernel takes megabytes of an answer ahead of a reader that reads a byte a second, which
// would hide it for minutes: what the peer has not acknowledged has not moved. Takes from each
// answer in `scope` old enough to be judged what `unacknowledged(i)` says its peer has not
// acknowledged, but asks nothing when a head-waiter of kSlowHeadAfter or more would be chosen
// first (asking the kernel costs a call per answer).
void discount_unacknowledged(std::span<ConnectionView> connections, const VictimScope& scope,
                             std::chrono::steady_clock::time_point now,
                             const std::function<std::optional<std::uint64_t>(std::size_t)>& unacknowledged);

// The connection in `scope` that gives way, the first found of: the longest head-waiter that has
// waited kSlowHeadAfter or more (an idle keep-alive connection, a slow head); the slowest body or
// answer below the floor; the longest head-waiter of any age, a keep-alive client between requests
// before a fresh connection, whose first head is on its way; none. The last two only among those the
// newcomer may take (VictimScope::may_take_in_use). A connection in its handler or streaming events
// never gives way.
std::optional<std::size_t> choose_victim(std::span<const ConnectionView> connections,
                                         const VictimScope& scope, std::chrono::steady_clock::time_point now);

// How a chosen connection gives way, decided on its strand once told: at once, or after answering
// the request whose head it has begun or read (with "Connection: close").
enum class GiveWay : std::uint8_t { No, Now, AfterThisRequest };

// What the chosen connection was doing when chosen and now.
struct ChosenState {
  ConnectionStage seen = ConnectionStage::WaitingForHead;   // when chosen
  bool moved_on = false;                                    // a stage or request since
  ConnectionStage stage = ConnectionStage::WaitingForHead;  // now
  std::chrono::steady_clock::duration waited{};             // for a head, when chosen (seen WaitingForHead)
  bool head_begun = false;  // a byte of a head in its socket or its session's buffer, now
};

// A head-waiter that waited kSlowHeadAfter or more goes at once, begun head or not; one chosen
// sooner finishes a head it has begun. A slow transfer goes at once. A connection that has moved on
// since has read a head, and its request is answered, unless it was a slow head whose body is still
// to come; back waiting for a head, it is judged afresh.
GiveWay how_to_give_way(const ChosenState& chosen);

}  // namespace qm::net
