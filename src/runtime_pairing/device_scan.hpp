#pragma once
// GET /api/devices: the headset runtimes that answer right now, from the known addresses and a
// scan of the local network, sorted by address. Open to any caller, so concurrent callers share
// one scan (device_scanner.hpp).
//
//   router.merge(build_device_scan_router(state.pairing, env));

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "net/router.hpp"
#include "platform/environment.hpp"
#include "runtime_pairing/device_scanner.hpp"
#include "runtime_pairing/pairing_handle.hpp"

namespace qm::runtime_pairing {

// The plan of a scan starting now: settings from `env`, the known addresses from the pairing.
boost::asio::awaitable<ScanPlan> plan_device_scan(std::shared_ptr<RuntimePairing> pairing,
                                                  platform::EnvLookup env);

// The answered runtimes; joins the scan in flight or starts one.
boost::asio::awaitable<std::vector<RuntimeCandidate>> scan_devices(std::shared_ptr<RuntimePairing> pairing,
                                                                   platform::EnvLookup env);

// GET /api/devices; always 200 with a JSON array.
net::Router build_device_scan_router(std::shared_ptr<RuntimePairing> pairing, platform::EnvLookup env);

}  // namespace qm::runtime_pairing
