#include "runtime_pairing/restore.hpp"

#include <algorithm>

#include "runtime_pairing/runtime_address.hpp"
#include "runtime_pairing/runtime_probe.hpp"

namespace qm::runtime_pairing {
namespace {

RuntimePairingState identity_changed(std::string trimmed_url, const PairingCredential& credential) {
  RuntimePairingState state;
  state.runtime_url = std::move(trimmed_url);
  state.label = credential.label;
  state.blocked_reason = std::string(kRuntimeIdentityChangedReason);
  state.credential_status = CredentialStatus::RuntimeIdentityChanged;
  return state;
}

RuntimePairingState rejected(const PairingCredential& credential) {
  RuntimePairingState state;
  state.runtime_url = credential.runtime_url;
  state.label = credential.label;
  state.blocked_reason = std::string(kCredentialRejectedReason);
  state.credential_status = CredentialStatus::RevokedOrInvalid;
  return state;
}

// The loop needs the controller id and token to try again, so an unavailable runtime keeps them.
RuntimePairingState unavailable(const PairingCredential& credential) {
  RuntimePairingState state;
  state.runtime_url = credential.runtime_url;
  state.label = credential.label;
  state.controller_id = credential.controller_id;
  state.trust_token = credential.trust_token;
  state.blocked_reason = std::string(kRuntimeUnavailableReason);
  state.credential_status = CredentialStatus::ReconnectRequired;
  return state;
}

RuntimePairingState from_failure(const RuntimeRequestError& error, const PairingCredential& credential) {
  const RuntimeRequestError::Status* status = error.status();
  if (status && (status->code == 401 || status->code == 403)) return rejected(credential);
  return unavailable(credential);
}

}  // namespace

boost::asio::awaitable<RuntimePairingState> restore_runtime_pairing(
    const std::optional<std::string>& configured_runtime_url, const PairingCredential& credential,
    const net::HttpClientOptions& client_options, std::chrono::milliseconds timeout) {
  if (configured_runtime_url) {
    std::string trimmed = trim_runtime_url(*configured_runtime_url);
    if (trimmed != credential.runtime_url) co_return identity_changed(std::move(trimmed), credential);
  }
  // A client of its own for each attempt, so no connection outlives it.
  auto client = net::HttpClient::create(client_options);
  if (!client) co_return unavailable(credential);
  const std::optional<RuntimeCredentials> headers =
      RuntimeCredentials{credential.controller_id, credential.trust_token};

  // Both requests share the one bound, so an attempt (and start-up) waits at most `timeout` in all.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto remaining = [deadline] {
    return std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(1));
  };
  auto headsets =
      co_await get_runtime_json(*client, credential.runtime_url, "/api/headsets", headers, remaining());
  if (!headsets) co_return from_failure(headsets.error(), credential);
  auto status =
      co_await get_runtime_json(*client, credential.runtime_url, "/api/status", headers, remaining());
  if (!status) co_return from_failure(status.error(), credential);

  std::vector<RuntimeHeadset> listed;
  if (*headsets) listed = parse_runtime_headsets(**headsets);
  co_return build_paired_runtime_state(credential, std::move(listed), *status, CredentialStatus::Restored,
                                       std::nullopt);
}

boost::asio::awaitable<RuntimePairingState> restore_pairing_at_startup(
    const std::optional<PairingCredential>& stored, const StartupPairingInputs& inputs) {
  if (!stored) {
    RuntimePairingState state;
    state.runtime_url = inputs.configured_runtime_url;
    state.master_headset = inputs.configured_master_headset;
    state.credential_status = CredentialStatus::NotConfigured;
    co_return state;
  }
  co_return co_await restore_runtime_pairing(inputs.configured_runtime_url, *stored, inputs.client_options,
                                             inputs.timeout);
}

}  // namespace qm::runtime_pairing
