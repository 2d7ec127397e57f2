#pragma once
// What the device scan covers, read from the environment on every scan: the ports, the /24
// prefixes and the time limit of each probe request. Bad items are skipped, bad values give the
// defaults, so the scan never fails on its settings.
//
//   ScanAddresses addresses = ScanAddresses::from_environment(env);
//   while (auto url = addresses.next()) probe(*url);   // http://a.b.c.d:port, generated one by one

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace qm::runtime_pairing {

inline constexpr std::string_view kScanPortsVariable = "QUILLMERE_RUNTIME_SCAN_PORTS";
inline constexpr std::string_view kScanPrefixesVariable = "QUILLMERE_RUNTIME_SCAN_PREFIXES";
inline constexpr std::string_view kScanTimeoutVariable = "QUILLMERE_RUNTIME_SCAN_TIMEOUT_MS";
inline constexpr std::string_view kDefaultScanPorts = "8080";
inline constexpr std::string_view kDefaultScanPrefixes = "192.168.0,192.168.1";
inline constexpr std::uint64_t kDefaultScanTimeoutMs = 250;
inline constexpr std::uint16_t kDefaultScanPort = 8080;

using ScanPrefix = std::array<std::uint8_t, 3>;

// The whole value as an unsigned 64-bit decimal with an optional single leading "+" (nothing
// trimmed); unset, not UTF-8 or anything else gives 250. No bound is applied: 0 stays 0.
std::uint64_t read_runtime_scan_timeout_ms(const platform::EnvLookup& env);
// The request deadline for a scan probe: the value, or the longest the timers can hold.
std::chrono::milliseconds scan_request_timeout(std::uint64_t milliseconds);

// One item of the port list: trimmed, then 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_runtime_scan_port(std::string_view item);
// One item of the prefix list: trimmed, then exactly three dotted decimal octets, no leading zeros.
std::optional<ScanPrefix> parse_runtime_scan_prefix(std::string_view item);

// The scan addresses: for each prefix, hosts 1 to 254, for each port, in list order. Repeated
// ports or prefixes are dropped (an address is probed once), so the lists stay as small as the
// variables and the addresses themselves are made only as they are asked for.
class ScanAddresses {
 public:
  ScanAddresses(std::vector<ScanPrefix> prefixes, std::vector<std::uint16_t> ports);
  static ScanAddresses from_environment(const platform::EnvLookup& env);

  // The next address, or none at the end.
  std::optional<std::string> next();

  const std::vector<ScanPrefix>& prefixes() const { return prefixes_; }
  const std::vector<std::uint16_t>& ports() const { return ports_; }

 private:
  std::vector<ScanPrefix> prefixes_;
  std::vector<std::uint16_t> ports_;
  std::size_t prefix_ = 0;
  unsigned host_ = 1;
  std::size_t port_ = 0;
};

}  // namespace qm::runtime_pairing
