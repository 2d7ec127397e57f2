#include "runtime_pairing/device_scan.hpp"

#include "runtime_pairing/discovery.hpp"

namespace qm::runtime_pairing {

boost::asio::awaitable<ScanPlan> plan_device_scan(std::shared_ptr<RuntimePairing> pairing,
                                                  platform::EnvLookup env) {
  ScanPlan plan;
  plan.request_timeout = scan_request_timeout(read_runtime_scan_timeout_ms(env));
  auto client = net::HttpClient::create(pairing->services.client_options);
  if (!client) client = net::HttpClient::create();
  if (client) plan.client.emplace(std::move(*client));
  plan.known = co_await known_runtime_addresses(*pairing);
  plan.addresses = ScanAddresses::from_environment(env);
  co_return plan;
}

boost::asio::awaitable<std::vector<RuntimeCandidate>> scan_devices(std::shared_ptr<RuntimePairing> pairing,
                                                                   platform::EnvLookup env) {
  DeviceScanner& scanner = pairing->device_scans;
  // Named first: g++ 12 mishandles temporaries in co_await.
  ScanStart start = [pairing, env = std::move(env)] { return plan_device_scan(pairing, env); };
  boost::asio::awaitable<std::vector<RuntimeCandidate>> joining = scanner.join(std::move(start));
  co_return co_await std::move(joining);
}

net::Router build_device_scan_router(std::shared_ptr<RuntimePairing> pairing, platform::EnvLookup env) {
  net::Router router;
  router.get("/api/devices", [pairing, env](net::Request&) -> boost::asio::awaitable<net::Response> {
    std::vector<RuntimeCandidate> found = co_await scan_devices(pairing, env);
    co_return net::Response::json(200, runtime_candidates_json(found));
  });
  return router;
}

}  // namespace qm::runtime_pairing
