#include "runtime_pairing/scan_settings.hpp"

#include <bitset>
#include <limits>
#include <memory>
#include <unordered_set>

#include "text/unicode.hpp"

namespace qm::runtime_pairing {
namespace {

// The variable's text, or the default when it is unset or not UTF-8.
std::string setting_text(const platform::EnvLookup& env, std::string_view name, std::string_view fallback) {
  std::optional<std::string> value = env(std::string(name));
  if (!value || !text::is_valid_utf8(*value)) return std::string(fallback);
  return std::move(*value);
}

// Digits only, at least one; none when the value passes `max`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text, max);
}

template <class Each>
void for_each_item(std::string_view list, Each each) {
  for (;;) {
    const std::size_t comma = list.find(',');
    each(list.substr(0, comma));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::uint64_t read_runtime_scan_timeout_ms(const platform::EnvLookup& env) {
  std::optional<std::string> value = env(std::string(kScanTimeoutVariable));
  if (!value || !text::is_valid_utf8(*value)) return kDefaultScanTimeoutMs;
  return parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max()).value_or(kDefaultScanTimeoutMs);
}

std::chrono::milliseconds scan_request_timeout(std::uint64_t milliseconds) {
  // The timers count nanoseconds in 64 bits; a longer deadline would wrap around to the past.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  if (milliseconds > static_cast<std::uint64_t>(kLongest.count())) return kLongest;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

std::optional<std::uint16_t> parse_runtime_scan_port(std::string_view item) {
  auto port = parse_unsigned(text::trim_white_space(item), std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<ScanPrefix> parse_runtime_scan_prefix(std::string_view item) {
  std::string_view rest = text::trim_white_space(item);
  ScanPrefix prefix{};
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const std::size_t dot = rest.find('.');
    if ((i + 1 < prefix.size()) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view octet = rest.substr(0, dot);
    if (octet.size() > 1 && octet.front() == '0') return std::nullopt;
    auto value = parse_digits(octet, 255);
    if (!value) return std::nullopt;
    prefix[i] = static_cast<std::uint8_t>(*value);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return prefix;
}

ScanAddresses::ScanAddresses(std::vector<ScanPrefix> prefixes, std::vector<std::uint16_t> ports)
    : prefixes_(std::move(prefixes)), ports_(std::move(ports)) {}

ScanAddresses ScanAddresses::from_environment(const platform::EnvLookup& env) {
  std::vector<std::uint16_t> ports;
  auto seen_ports = std::make_unique<std::bitset<65536>>();
  for_each_item(setting_text(env, kScanPortsVariable, kDefaultScanPorts), [&](std::string_view item) {
    auto port = parse_runtime_scan_port(item);
    if (port && !seen_ports->test(*port)) {
      seen_ports->set(*port);
      ports.push_back(*port);
    }
  });
  if (ports.empty()) ports.push_back(kDefaultScanPort);

  std::vector<ScanPrefix> prefixes;
  std::unordered_set<std::uint32_t> seen_prefixes;
  for_each_item(setting_text(env, kScanPrefixesVariable, kDefaultScanPrefixes), [&](std::string_view item) {
    if (text::trim_white_space(item).empty()) return;
    auto prefix = parse_runtime_scan_prefix(item);
    if (!prefix) return;
    const std::uint32_t key =
        (std::uint32_t{(*prefix)[0]} << 16) | (std::uint32_t{(*prefix)[1]} << 8) | (*prefix)[2];
    if (seen_prefixes.insert(key).second) prefixes.push_back(*prefix);
  });
  return ScanAddresses(std::move(prefixes), std::move(ports));
}

std::optional<std::string> ScanAddresses::next() {
  if (ports_.empty() || prefix_ >= prefixes_.size()) return std::nullopt;
  const ScanPrefix& prefix = prefixes_[prefix_];
  std::string url = "http://" + std::to_string(prefix[0]) + "." + std::to_string(prefix[1]) + "." +
                    std::to_string(prefix[2]) + "." + std::to_string(host_) + ":" +
                    std::to_string(ports_[port_]);
  if (++port_ == ports_.size()) {
    port_ = 0;
    if (++host_ > 254) {
      host_ = 1;
      ++prefix_;
    }
  }
  return url;
}

}  // namespace qm::runtime_pairing
