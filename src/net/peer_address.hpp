#pragma once
// The TCP peer of a connection, kept without any socket library type so handlers and middleware
// can test it (loopback rule, per-peer rate limit) without pulling the network headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::net {

struct PeerAddress {
  enum class Family { V4, V6 };

  Family family = Family::V4;
  // V4 uses the first four bytes; V6 all sixteen, network order.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  static PeerAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static PeerAddress v6(std::array<std::uint8_t, 16> address, std::uint16_t port);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  // "127.0.0.1", "::1" (RFC 5952 form).
  std::string ip_text() const;
  // "127.0.0.1:5000", "[::1]:5000".
  std::string to_string() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// The connections and body bytes of remote peers are counted per address, IPv4 or IPv6: a LAN
// host with IPv6 forms several addresses in its /64, but so does every other host of that /64,
// and counting the /64 as one peer would let one host shut out all its neighbours. A /64 as a
// whole is held to a share of its own (network()).
struct PeerGroup {
  bool v6 = false;
  std::uint64_t prefix = 0;        // the IPv4 address, or the first 64 bits of the IPv6 address
  std::uint64_t interface_id = 0;  // the last 64 bits of the IPv6 address

  static PeerGroup of(const PeerAddress& peer);
  // The IPv6 /64 the address lies in; none for an IPv4 address.
  std::optional<PeerGroup> network() const;
  friend bool operator==(const PeerGroup&, const PeerGroup&) = default;
};

struct PeerGroupHash {
  std::size_t operator()(const PeerGroup& g) const noexcept {
    const std::size_t h = std::hash<std::uint64_t>{}(g.v6 ? ~g.prefix : g.prefix);
    return h ^ (std::hash<std::uint64_t>{}(g.interface_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace qm::net
