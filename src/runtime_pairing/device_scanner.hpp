#pragma once
// The one device scan in flight. A scan costs hundreds of probes and may be asked for by anyone
// on the network, so callers that arrive while one runs wait for it instead of starting another;
// the scan is cancelled when its last waiting caller leaves, and the next caller starts a new one.
// Probes in flight are capped across scans: each holds a descriptor, so the cap is a quarter of
// the process's descriptor limit (the listeners take their quarter each; document saves need the
// rest), and at most one default scan's worth. A smaller cap only makes a scan take longer.
//
//   std::vector<RuntimeCandidate> found = co_await scanner.join([]() -> asio::awaitable<ScanPlan> {...});

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "net/client/http_client.hpp"
#include "runtime_pairing/runtime_candidate.hpp"
#include "runtime_pairing/scan_settings.hpp"

namespace qm::runtime_pairing {

// The default scan: 2 prefixes x 254 hosts x 1 port, plus the three known addresses.
inline constexpr std::size_t kMaxScanProbesInFlight = 512;

// kMaxScanProbesInFlight, or a quarter of the descriptor limit now in force when that is less.
std::size_t default_max_probes_in_flight();

// What one scan probes, decided when it starts.
struct ScanPlan {
  std::optional<net::HttpClient> client;  // none: nothing can answer
  std::chrono::milliseconds request_timeout{kDefaultScanTimeoutMs};
  std::vector<KnownAddress> known;
  ScanAddresses addresses{{}, {}};
};

using ScanStart = std::function<boost::asio::awaitable<ScanPlan>()>;

class DeviceScanner {
 public:
  explicit DeviceScanner(std::size_t max_probes_in_flight = default_max_probes_in_flight());
  DeviceScanner(const DeviceScanner&) = delete;
  DeviceScanner& operator=(const DeviceScanner&) = delete;
  ~DeviceScanner();

  // The runtimes that answered, sorted by address byte by byte. Joins the scan in flight, or
  // starts one from `start` on a strand of the caller's executor.
  boost::asio::awaitable<std::vector<RuntimeCandidate>> join(ScanStart start);

  // Callers waiting for the scan in flight (0 when none runs).
  std::size_t waiting() const;
  // Probes started and not yet ended, over every scan.
  std::size_t probes_in_flight() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qm::runtime_pairing
