#include "net/peer_address.hpp"

#include <arpa/inet.h>

namespace qm::net {

PeerAddress PeerAddress::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  PeerAddress p;
  p.family = Family::V4;
  for (std::size_t i = 0; i < 4; ++i) p.bytes[i] = address[i];
  p.port = port;
  return p;
}

PeerAddress PeerAddress::v6(std::array<std::uint8_t, 16> address, std::uint16_t port) {
  PeerAddress p;
  p.family = Family::V6;
  p.bytes = address;
  p.port = port;
  return p;
}

bool PeerAddress::is_loopback() const {
  if (is_v4()) return bytes[0] == 127;
  constexpr std::array<std::uint8_t, 16> kLoopbackV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopbackV6;
}

PeerGroup PeerGroup::of(const PeerAddress& peer) {
  PeerGroup g;
  g.v6 = peer.is_v6();
  const std::size_t n = g.v6 ? 8 : 4;
  for (std::size_t i = 0; i < n; ++i) g.prefix = (g.prefix << 8) | peer.bytes[i];
  if (g.v6) {
    for (std::size_t i = 8; i < 16; ++i) g.interface_id = (g.interface_id << 8) | peer.bytes[i];
  }
  return g;
}

std::optional<PeerGroup> PeerGroup::network() const {
  if (!v6) return std::nullopt;
  return PeerGroup{true, prefix, 0};
}

std::string PeerAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = is_v4() ? AF_INET : AF_INET6;
  if (inet_ntop(af, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string PeerAddress::to_string() const {
  std::string out;
  if (is_v6()) out += '[';
  out += ip_text();
  if (is_v6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace qm::net
