#include "runtime_pairing/pairing_state.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace qm::runtime_pairing {
namespace {

text::UtcTime at(std::string_view rfc3339) { return *text::parse_rfc3339(rfc3339); }

const text::UtcTime kNow = at("2030-01-01T00:00:00Z");

RuntimePairingState full_state(CredentialStatus status) {
  RuntimePairingState state;
  state.headsets = {RuntimeHeadset{"Q1", "Desk", std::nullopt, true}};
  state.runtime_url = "http://127.0.0.1:8080";
  state.label = "studio";
  state.controller_id = "c1";
  state.master_headset = "Q1";
  state.trust_token = "t1";
  state.credential_status = status;
  return state;
}

struct ViewCase {
  std::string name;
  CredentialStatus status;
  bool token;
  std::optional<std::string> expiry;
  std::string json;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class StatusViewTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(StatusViewTest, ViewFollowsStatusTokenAndExpiry) {
  const ViewCase& c = GetParam();
  RuntimePairingState state = full_state(c.status);
  if (!c.token) state.trust_token.reset();
  state.expires_at = c.expiry;
  EXPECT_EQ(RuntimePairingStatus::from_state(state, kNow).to_json(), c.json);
}

std::string view_json(bool paired, bool has_token, const char* expiry, bool session_only,
                      const char* status) {
  return std::string("{\"paired\":") + (paired ? "true" : "false") +
         ",\"runtimeUrl\":\"http://"
         "127.0.0.1:8080\",\"masterHeadset\":\"Q1\",\"headsets\":[{\"id\":\"Q1\",\"label\":"
         "\"Desk\",\"status\":null,\"isMaster\":true}],\"blockedReason\":null,\"hasTrustToken\":" +
         (has_token ? "true" : "false") + ",\"tokenExpiresAt\":" + expiry +
         ",\"sessionOnly\":" + (session_only ? "true" : "false") + ",\"credentialStatus\":\"" + status +
         "\"}";
}

INSTANTIATE_TEST_SUITE_P(
    Views, StatusViewTest,
    ::testing::Values(
        ViewCase{"RestoredNoExpiry", CredentialStatus::Restored, true, std::nullopt,
                 view_json(true, true, "null", false, "restored")},
        ViewCase{"ExpiredOneSecondAgo", CredentialStatus::Restored, true, "2029-12-31T23:59:59Z",
                 view_json(false, false, "\"2029-12-31T23:59:59Z\"", false, "restored")},
        ViewCase{"ExpiryEqualToNowHasExpired", CredentialStatus::PairedThisSession, true,
                 "2030-01-01T00:00:00Z",
                 view_json(false, false, "\"2030-01-01T00:00:00Z\"", false, "pairedThisSession")},
        ViewCase{"OffsetExpiryIsTheSameInstantAsNow", CredentialStatus::Restored, true,
                 "2030-01-01T02:00:00+02:00",
                 view_json(false, false, "\"2030-01-01T02:00:00+02:00\"", false, "restored")},
        ViewCase{"ExpiryInTheFuture", CredentialStatus::PairedThisSession, true, "2030-01-01T00:00:01Z",
                 view_json(true, true, "\"2030-01-01T00:00:01Z\"", false, "pairedThisSession")},
        ViewCase{"UnreadableExpiry", CredentialStatus::Restored, true, "tomorrow",
                 view_json(false, false, "\"tomorrow\"", false, "restored")},
        ViewCase{"NoToken", CredentialStatus::Restored, false, std::nullopt,
                 view_json(false, false, "null", false, "restored")},
        ViewCase{"ReconnectRequiredKeepsToken", CredentialStatus::ReconnectRequired, true, std::nullopt,
                 view_json(true, true, "null", false, "reconnectRequired")},
        ViewCase{"IdentityChangedIsNotUsable", CredentialStatus::RuntimeIdentityChanged, true, std::nullopt,
                 view_json(false, false, "null", true, "runtimeIdentityChanged")},
        ViewCase{"RevokedIsNotUsable", CredentialStatus::RevokedOrInvalid, true, std::nullopt,
                 view_json(false, false, "null", true, "revokedOrInvalid")},
        ViewCase{"PersistenceFailedIsNotUsable", CredentialStatus::PersistenceFailed, true, std::nullopt,
                 view_json(false, false, "null", true, "persistenceFailed")},
        ViewCase{"NotConfiguredIsSessionOnly", CredentialStatus::NotConfigured, true, std::nullopt,
                 view_json(true, true, "null", true, "notConfigured")}),
    [](const auto& info) { return info.param.name; });

TEST(StatusView, PairedNeedsRuntimeUrlControllerAndMaster) {
  RuntimePairingState state = full_state(CredentialStatus::Restored);
  state.runtime_url.reset();
  RuntimePairingStatus view = RuntimePairingStatus::from_state(state, kNow);
  EXPECT_FALSE(view.paired);
  EXPECT_TRUE(view.has_trust_token);

  state = full_state(CredentialStatus::ReconnectRequired);
  state.master_headset.reset();
  view = RuntimePairingStatus::from_state(state, kNow);
  EXPECT_FALSE(view.paired);
  EXPECT_TRUE(view.has_trust_token);
  EXPECT_FALSE(view.session_only);
}

TEST(StatusView, ClearedStateHasTheFixedView) {
  EXPECT_EQ(
      RuntimePairingStatus::from_state(RuntimePairingState::cleared(), kNow).to_json(),
      R"({"paired":false,"runtimeUrl":null,"masterHeadset":null,"headsets":[],"blockedReason":null,)"
      R"("hasTrustToken":false,"tokenExpiresAt":null,"sessionOnly":true,"credentialStatus":"cleared"})");
}

TEST(StatusView, ValueFormWritesSortedKeysAndEscapesTexts) {
  RuntimePairingState state = full_state(CredentialStatus::Restored);
  state.headsets.push_back(RuntimeHeadset{"Q\"2", std::nullopt, "on\nline", false});
  state.blocked_reason = "why";
  const std::string written = json::write_compact(RuntimePairingStatus::from_state(state, kNow).to_value());
  EXPECT_EQ(written,
            R"({"blockedReason":"why","credentialStatus":"restored","hasTrustToken":true,"headsets":[)"
            R"({"id":"Q1","isMaster":true,"label":"Desk","status":null},)"
            R"({"id":"Q\"2","isMaster":false,"label":null,"status":"on\nline"}],)"
            R"("masterHeadset":"Q1","paired":true,"runtimeUrl":"http://127.0.0.1:8080","sessionOnly":false,)"
            R"("tokenExpiresAt":null})");
  EXPECT_EQ(written.find("c1"), std::string::npos) << "the view never shows the controller id";
  EXPECT_EQ(written.find("t1"), std::string::npos) << "the view never shows the token";
}

TEST(PairingCredentialFromState, NeedsAllFourFields) {
  const RuntimePairingState full = full_state(CredentialStatus::Restored);
  EXPECT_EQ(PairingCredential::from_state(full),
            (PairingCredential{"http://127.0.0.1:8080", "studio", "c1", "t1"}));
  for (auto member : {&RuntimePairingState::runtime_url, &RuntimePairingState::label,
                      &RuntimePairingState::controller_id, &RuntimePairingState::trust_token}) {
    RuntimePairingState missing = full;
    (missing.*member).reset();
    EXPECT_FALSE(PairingCredential::from_state(missing));
  }
}

}  // namespace
}  // namespace qm::runtime_pairing
