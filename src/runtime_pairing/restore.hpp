#pragma once
// Turning the stored credential back into a live pairing: once while the service starts, and on
// every attempt of the reconnect loop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/client/http_client.hpp"
#include "runtime_pairing/credential_store.hpp"
#include "runtime_pairing/pairing_state.hpp"

namespace qm::runtime_pairing {

inline constexpr std::string_view kRuntimeIdentityChangedReason =
    "Stored Quest pairing credentials belong to a different runtime URL. Pair this runtime explicitly to "
    "update the "
    "trusted identity.";
inline constexpr std::string_view kCredentialRejectedReason =
    "The Quest runtime rejected the stored pairing credential. Pair explicitly if the headset app revoked or "
    "cleared "
    "this controller.";
inline constexpr std::string_view kRuntimeUnavailableReason =
    "Quest runtime is unavailable. Secure pairing is retained and will reconnect automatically when the "
    "runtime "
    "returns.";

// Compares the configured URL (trimmed) with the stored one, then asks the runtime for its
// headsets and status with the pairing headers: restored, reconnectRequired (no answer, an answer
// other than 2xx, 401, 403 and 404, the deadline), revokedOrInvalid (401 or 403) or
// runtimeIdentityChanged (no request). Never fails. `timeout` bounds the attempt's two requests
// together; its expiry counts as an unavailable runtime.
boost::asio::awaitable<RuntimePairingState> restore_runtime_pairing(
    const std::optional<std::string>& configured_runtime_url, const PairingCredential& credential,
    const net::HttpClientOptions& client_options, std::chrono::milliseconds timeout);

struct StartupPairingInputs {
  std::optional<std::string> configured_runtime_url;     // the `runtime-url` option, not trimmed
  std::optional<std::string> configured_master_headset;  // `runtime-master-headset`
  net::HttpClientOptions client_options;
  std::chrono::milliseconds timeout{5000};
};

// The first pairing state: the no-credential state when nothing is stored or the load fails
// (silently), else the restore, whose requests together keep to `timeout`: start-up is never held
// longer than that.
boost::asio::awaitable<RuntimePairingState> restore_pairing_at_startup(
    const std::optional<PairingCredential>& stored, const StartupPairingInputs& inputs);

}  // namespace qm::runtime_pairing
