#include "runtime_pairing/discovery.hpp"

#include <algorithm>

#include "http/admin_credentials.hpp"
#include "runtime_pairing/runtime_address.hpp"

namespace qm::runtime_pairing {

boost::asio::awaitable<std::vector<KnownAddress>> known_runtime_addresses(const RuntimePairing& pairing) {
  const RuntimePairingServices& services = pairing.services;
  std::vector<KnownAddress> known;
  if (services.configured_runtime_url) {
    known.push_back({*services.configured_runtime_url, CandidateSource::Configured});
  }
  const RuntimePairingState state = co_await pairing.snapshot();
  if (state.runtime_url) known.push_back({*state.runtime_url, CandidateSource::Current});
  if (services.store && services.blocking) {
    auto loaded = co_await run_store_call(services, [&] { return services.store->load(); });
    if (loaded && *loaded) known.push_back({(*loaded)->runtime_url, CandidateSource::Stored});
  }
  co_return known;
}

boost::asio::awaitable<Expected<std::vector<RuntimeCandidate>, http::ApiError>> discover_runtimes(
    const RuntimePairing& pairing, const std::optional<net::PeerAddress>& peer) {
  if (!http::is_loopback_peer(peer)) {
    co_return Unexpected(http::ApiError{403, std::string(http::kLoopbackAccessRequired)});
  }
  const RuntimePairingServices& services = pairing.services;
  auto client = net::HttpClient::create(services.client_options);
  const std::vector<KnownAddress> known = co_await known_runtime_addresses(pairing);

  std::vector<RuntimeCandidate> candidates;
  for (const KnownAddress& address : known) {
    std::string url = trim_runtime_url(address.runtime_url);
    if (url.empty()) continue;
    const bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const RuntimeCandidate& earlier) {
      return earlier.runtime_url == url;
    });
    if (seen) continue;
    if (client) {
      RuntimeCandidate probed = co_await probe_candidate(*client, std::move(url), address.source,
                                                         services.deadlines.discovery_probe);
      candidates.push_back(std::move(probed));
    } else {
      // Without a client nothing can answer: the address is listed as not reachable.
      candidates.push_back(candidate_from_probe(std::move(url), address.source, RuntimeProbe{}, false));
    }
  }
  co_return candidates;
}

}  // namespace qm::runtime_pairing
