#pragma once
// The TCP peer of a connection, kept without any socket library type so handlers and middleware
// can test it (loopback rule, per-peer rate limit) without pulling the network headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The addresses one host may hold at once: an IPv4 address alone, or an IPv6 /64 (a LAN host
// forms as many addresses in its /64 as it likes). Connections are counted per group.
struct PeerGroup {
  bool v6 = false;
  std::uint64_t prefix = 0;  // the IPv4 address, or the first 64 bits of the IPv6 address

  static PeerGroup of(const PeerAddress& peer);
  friend bool operator==(const PeerGroup&, const PeerGroup&) = default;
};

struct PeerGroupHash {
  std::size_t operator()(const PeerGroup& g) const noexcept {
    return std::hash<std::uint64_t>{}(g.v6 ? ~g.prefix : g.prefix);
  }
};

}  // namespace qm::net
