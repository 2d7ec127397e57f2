#pragma once
// GET, PUT and DELETE /admin/runtime: show the pairing, pair with a runtime, forget the pairing.
// Every answer is the status view; errors are {"error": text}. GET /admin/runtime/discovery lists
// the known runtime addresses, probed (discovery.hpp).
//
//   router.merge(build_runtime_router(state.pairing));

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "expected/expected.hpp"
#include "http/api_error.hpp"
#include "json/record.hpp"
#include "net/peer_address.hpp"
#include "net/router.hpp"
#include "runtime_pairing/pairing_handle.hpp"

namespace qm::runtime_pairing {

struct RuntimePairingRequest {
  std::string runtime_url;
  std::string label;
};
const json::Record<RuntimePairingRequest>& json_description(std::type_identity<RuntimePairingRequest>);

// The runtime's answer to the pairing request.
struct QuestPairingResponse {
  std::string controller_id;
  std::string trust_token;
  std::optional<std::string> expires_at;
};
const json::Record<QuestPairingResponse>& json_description(std::type_identity<QuestPairingResponse>);

inline constexpr std::string_view kPairingFieldsRequired = "runtimeUrl and label are required";
inline constexpr std::string_view kPairingIncompleteResponse =
    "Quest pairing response did not include controllerId and trustToken";
inline constexpr std::string_view kPairingRequestFailed = "Quest pairing request failed: ";
inline constexpr std::string_view kCredentialWarning =
    "Quest pairing succeeded, but credentials could not be saved securely: ";

// Pairs, probes, saves the credential, preloads the scene and swaps the new state in; answers
// its view. Failures before anything changed are 403 or 502 errors; a failed save is the
// persistenceFailed view, not an error.
boost::asio::awaitable<Expected<RuntimePairingStatus, http::ApiError>> pair_runtime(
    RuntimePairing& pairing, const std::optional<net::PeerAddress>& peer,
    const RuntimePairingRequest& request);
boost::asio::awaitable<Expected<RuntimePairingStatus, http::ApiError>> unpair_runtime(
    RuntimePairing& pairing, const std::optional<net::PeerAddress>& peer);

// /admin/runtime with GET, PUT and DELETE, in that order, then GET /admin/runtime/discovery.
net::Router build_runtime_router(std::shared_ptr<RuntimePairing> pairing);

}  // namespace qm::runtime_pairing
