#include "runtime_pairing/pairing_state.hpp"

#include "json/writer.hpp"

namespace qm::runtime_pairing {
namespace {

bool is_usable(CredentialStatus status) {
  switch (status) {
    case CredentialStatus::NotConfigured:
    case CredentialStatus::PairedThisSession:
    case CredentialStatus::Restored:
    case CredentialStatus::ReconnectRequired:
    case CredentialStatus::Cleared:
      return true;
    default:
      return false;
  }
}

// The statuses that promise a stored credential behind the state.
bool is_persisted(CredentialStatus status) {
  return status == CredentialStatus::PairedThisSession || status == CredentialStatus::Restored ||
         status == CredentialStatus::ReconnectRequired;
}

bool token_is_valid(const RuntimePairingState& state, text::UtcTime now) {
  if (!state.trust_token) return false;
  if (!state.expires_at) return true;
  const auto expiry = text::parse_rfc3339(*state.expires_at);
  return expiry && now < *expiry;
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::string_view credential_status_text(CredentialStatus status) {
  switch (status) {
    case CredentialStatus::NotConfigured:
      return "notConfigured";
    case CredentialStatus::PairedThisSession:
      return "pairedThisSession";
    case CredentialStatus::Restored:
      return "restored";
    case CredentialStatus::ReconnectRequired:
      return "reconnectRequired";
    case CredentialStatus::RuntimeIdentityChanged:
      return "runtimeIdentityChanged";
    case CredentialStatus::RevokedOrInvalid:
      return "revokedOrInvalid";
    case CredentialStatus::Cleared:
      return "cleared";
    case CredentialStatus::PersistenceFailed:
      return "persistenceFailed";
  }
  return "notConfigured";
}

RuntimePairingState RuntimePairingState::cleared() {
  RuntimePairingState state;
  state.credential_status = CredentialStatus::Cleared;
  return state;
}

std::optional<PairingCredential> PairingCredential::from_state(const RuntimePairingState& state) {
  if (!state.runtime_url || !state.label || !state.controller_id || !state.trust_token) return std::nullopt;
  return PairingCredential{*state.runtime_url, *state.label, *state.controller_id, *state.trust_token};
}

RuntimePairingStatus RuntimePairingStatus::from_state(const RuntimePairingState& state, text::UtcTime now) {
  const CredentialStatus status = state.credential_status;
  const bool usable_token = token_is_valid(state, now) && is_usable(status);
  RuntimePairingStatus view;
  view.paired = state.runtime_url && state.controller_id && state.master_headset && usable_token;
  view.runtime_url = state.runtime_url;
  view.master_headset = state.master_headset;
  view.headsets = state.headsets;
  view.blocked_reason = state.blocked_reason;
  view.has_trust_token = usable_token;
  view.token_expires_at = state.expires_at;
  view.session_only = !is_persisted(status);
  view.credential_status = status;
  return view;
}

std::string runtime_headsets_json(const std::vector<RuntimeHeadset>& headsets) {
  std::string out = "[";
  for (std::size_t i = 0; i < headsets.size(); ++i) {
    const RuntimeHeadset& headset = headsets[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    json::append_string(out, headset.id);
    out += ",\"label\":";
    append_optional_text(out, headset.label);
    out += ",\"status\":";
    append_optional_text(out, headset.status);
    out += ",\"isMaster\":";
    out += headset.is_master ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

std::string RuntimePairingStatus::to_json() const {
  std::string out = "{\"paired\":";
  out += paired ? "true" : "false";
  out += ",\"runtimeUrl\":";
  append_optional_text(out, runtime_url);
  out += ",\"masterHeadset\":";
  append_optional_text(out, master_headset);
  out += ",\"headsets\":";
  out += runtime_headsets_json(headsets);
  out += ",\"blockedReason\":";
  append_optional_text(out, blocked_reason);
  out += ",\"hasTrustToken\":";
  out += has_trust_token ? "true" : "false";
  out += ",\"tokenExpiresAt\":";
  append_optional_text(out, token_expires_at);
  out += ",\"sessionOnly\":";
  out += session_only ? "true" : "false";
  out += ",\"credentialStatus\":\"";
  out += credential_status_text(credential_status);
  out += "\"}";
  return out;
}

json::Value RuntimePairingStatus::to_value() const {
  json::Array headset_values;
  for (const RuntimeHeadset& headset : headsets) {
    json::Object one;
    one.insert_or_assign("id", json::Value(headset.id));
    one.insert_or_assign("label", optional_value(headset.label));
    one.insert_or_assign("status", optional_value(headset.status));
    one.insert_or_assign("isMaster", json::Value(headset.is_master));
    headset_values.push_back(json::Value(std::move(one)));
  }
  json::Object view;
  view.insert_or_assign("paired", json::Value(paired));
  view.insert_or_assign("runtimeUrl", optional_value(runtime_url));
  view.insert_or_assign("masterHeadset", optional_value(master_headset));
  view.insert_or_assign("headsets", json::Value(std::move(headset_values)));
  view.insert_or_assign("blockedReason", optional_value(blocked_reason));
  view.insert_or_assign("hasTrustToken", json::Value(has_trust_token));
  view.insert_or_assign("tokenExpiresAt", optional_value(token_expires_at));
  view.insert_or_assign("sessionOnly", json::Value(session_only));
  view.insert_or_assign("credentialStatus",
                        json::Value(std::string(credential_status_text(credential_status))));
  return json::Value(std::move(view));
}

}  // namespace qm::runtime_pairing
