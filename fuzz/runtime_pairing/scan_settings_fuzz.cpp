// Reads arbitrary bytes as the three scan variables (ports, prefixes, time limit, split at NUL
// bytes). Whatever they hold, the settings must come out usable: at least one port, only the
// address form the scan expects, and a deadline the timers can hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "runtime_pairing/scan_settings.hpp"

namespace rp = qm::runtime_pairing;

namespace {

bool is_scan_address(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  url.remove_prefix(7);
  int dots = 0;
  int colons = 0;
  for (const char c : url) {
    if (c == '.') {
      ++dots;
    } else if (c == ':') {
      ++colons;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && colons == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> table;
  const std::string_view names[] = {rp::kScanPortsVariable, rp::kScanPrefixesVariable,
                                    rp::kScanTimeoutVariable};
  for (std::string_view name : names) {
    const std::size_t end = bytes.find('\0');
    table[std::string(name)] = std::string(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  const qm::platform::EnvLookup env = [&table](const std::string& name) -> std::optional<std::string> {
    auto found = table.find(name);
    if (found == table.end()) return std::nullopt;
    return found->second;
  };

  const auto timeout = rp::scan_request_timeout(rp::read_runtime_scan_timeout_ms(env));
  if (timeout.count() < 0 || std::chrono::nanoseconds(timeout).count() < 0) std::abort();

  rp::ScanAddresses addresses = rp::ScanAddresses::from_environment(env);
  if (addresses.ports().empty()) std::abort();
  for (int i = 0; i < 600; ++i) {
    const auto url = addresses.next();
    if (!url) break;
    if (!is_scan_address(*url)) std::abort();
  }
  return 0;
}
