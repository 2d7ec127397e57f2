#pragma once
// Which connection gives way when a newcomer finds no place, decided on a snapshot of the open
// connections so that the rules can be tested without sockets or a clock. Not for use outside
// src/net/.
//
//   AdmissionLimits limits = AdmissionLimits::of(cap, 64);
//   std::optional<std::size_t> victim = choose_victim(views, VictimScope::anyone(), now);

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The shares of one listener's cap.
struct AdmissionLimits {
  std::size_t cap = 0;
  // Newcomers that may wait at once for the place of a connection told to close.
  std::size_t hand_overs = 0;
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
};

// Among which connections a newcomer may find a place.
struct VictimScope {
  enum class Kind { Anyone, Remote, Network };
  Kind kind = Kind::Anyone;
  PeerGroup network;  // for Kind::Network: the IPv6 /64

  static VictimScope anyone() { return {}; }
  static VictimScope remote_only() { return {Kind::Remote, {}}; }
  static VictimScope inside(const PeerGroup& network) { return {Kind::Network, network}; }
  bool holds(const ConnectionView& c) const;
};

// The connection in `scope` that gives way, the first found: the one that has waited longest for a
// request head; else the slowest body or answer below the floor; else none. A connection in its
// handler or streaming events never does.
std::optional<std::size_t> choose_victim(std::span<const ConnectionView> connections,
                                         const VictimScope& scope, std::chrono::steady_clock::time_point now);

}  // namespace qm::net
