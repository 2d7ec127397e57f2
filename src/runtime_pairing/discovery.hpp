#pragma once
// GET /admin/runtime/discovery: the runtime addresses the service already knows of (configured,
// current pairing, stored credential), each probed once. No network scan; /api/devices does that.
//
//   auto candidates = co_await discover_runtimes(*pairing, req.peer);

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expected/expected.hpp"
#include "http/api_error.hpp"
#include "net/peer_address.hpp"
#include "runtime_pairing/pairing_handle.hpp"
#include "runtime_pairing/runtime_candidate.hpp"

namespace qm::runtime_pairing {

// The configured URL, the current state's URL, then the stored credential's, each when present.
// A credential that cannot be loaded counts as none.
boost::asio::awaitable<std::vector<KnownAddress>> known_runtime_addresses(const RuntimePairing& pairing);

// 403 "loopback access required" for a peer that is not local, before anything else. Otherwise
// the known addresses, normalised (empty ones and repeats skipped, the first keeps its source) and
// probed one after another, each request under the discovery deadline.
boost::asio::awaitable<Expected<std::vector<RuntimeCandidate>, http::ApiError>> discover_runtimes(
    const RuntimePairing& pairing, const std::optional<net::PeerAddress>& peer);

}  // namespace qm::runtime_pairing
