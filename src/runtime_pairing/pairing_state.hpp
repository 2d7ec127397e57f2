#pragma once
// The pairing with the one headset runtime: the in-memory record, the credential that outlives a
// restart, and the status view every status surface shows.
//
//   RuntimePairingStatus view = RuntimePairingStatus::from_state(state, text::UtcTime::now());
//   net::Response answer = net::Response::json(200, view.to_json());

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "text/rfc3339.hpp"

namespace qm::runtime_pairing {

enum class CredentialStatus {
  NotConfigured,
  PairedThisSession,
  Restored,
  ReconnectRequired,
  RuntimeIdentityChanged,
  RevokedOrInvalid,
  Cleared,
  PersistenceFailed,
};

// "notConfigured", "pairedThisSession", ...
std::string_view credential_status_text(CredentialStatus status);

struct RuntimeHeadset {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> status;
  bool is_master = false;

  friend bool operator==(const RuntimeHeadset&, const RuntimeHeadset&) = default;
};

struct RuntimePairingState {
  std::vector<RuntimeHeadset> headsets;
  std::optional<std::string> runtime_url;
  std::optional<std::string> label;
  std::optional<std::string> controller_id;
  std::optional<std::string> master_headset;
  std::optional<std::string> trust_token;
  std::optional<std::string> expires_at;  // as the runtime sent it; never stored
  std::optional<std::string> blocked_reason;
  CredentialStatus credential_status = CredentialStatus::NotConfigured;

  // After an unpairing: nothing but the status.
  static RuntimePairingState cleared();

  friend bool operator==(const RuntimePairingState&, const RuntimePairingState&) = default;
};

// The four durable facts of a pairing.
struct PairingCredential {
  std::string runtime_url;
  std::string label;
  std::string controller_id;
  std::string trust_token;

  // Present only when the state holds all four.
  static std::optional<PairingCredential> from_state(const RuntimePairingState& state);

  friend bool operator==(const PairingCredential&, const PairingCredential&) = default;
};

// What the operator sees; never the label, the controller id or the token.
struct RuntimePairingStatus {
  bool paired = false;
  std::optional<std::string> runtime_url;
  std::optional<std::string> master_headset;
  std::vector<RuntimeHeadset> headsets;
  std::optional<std::string> blocked_reason;
  bool has_trust_token = false;
  std::optional<std::string> token_expires_at;
  bool session_only = true;
  CredentialStatus credential_status = CredentialStatus::NotConfigured;

  // `now` decides whether the token has expired (an expiry equal to now has).
  static RuntimePairingStatus from_state(const RuntimePairingState& state, text::UtcTime now);

  // Compact, members in declared order, absent values as null.
  std::string to_json() const;
  // The same members as an object value, for embedding (its keys are written sorted).
  json::Value to_value() const;
};

// The headsets as a JSON array of {"id","label","status","isMaster"} (absent texts as null).
std::string runtime_headsets_json(const std::vector<RuntimeHeadset>& headsets);

}  // namespace qm::runtime_pairing
