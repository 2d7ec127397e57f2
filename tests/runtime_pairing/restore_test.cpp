#include "runtime_pairing/restore.hpp"

#include <gtest/gtest.h>

#include "runtime_pairing/runtime_probe.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"

namespace qm::runtime_pairing {
namespace {

using namespace std::chrono_literals;
using test::FakeRuntime;
using test::ScriptedAnswer;

// "{base}" in a text stands for the fake runtime's base URL.
std::string expand(std::string text, const std::string& base) {
  const auto at = text.find("{base}");
  if (at != std::string::npos) text.replace(at, 6, base);
  return text;
}

ScriptedAnswer redirect() {
  ScriptedAnswer moved = ScriptedAnswer::text(307, "");
  moved.headers.push_back({"Location", "http://127.0.0.1:9/api/headsets"});
  return moved;
}

struct RestoreCase {
  std::string name;
  bool stored = true;
  std::optional<std::string> configured_url;
  std::optional<std::string> configured_master;
  std::optional<ScriptedAnswer> headsets;  // none: 404
  std::optional<ScriptedAnswer> status;
  CredentialStatus expected;
  std::optional<std::string> runtime_url;
  bool keeps_token = false;
  std::optional<std::string> master;
  std::optional<std::string> reason;
  std::size_t requests = 0;
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class StartupRestoreTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(StartupRestoreTest, StoredCredentialBecomesTheFirstState) {
  const RestoreCase& c = GetParam();
  FakeRuntime runtime;
  const std::string base = runtime.base_url();
  if (c.headsets) runtime.answer("GET", "/api/headsets", *c.headsets);
  if (c.status) runtime.answer("GET", "/api/status", *c.status);

  std::optional<PairingCredential> stored;
  if (c.stored) stored = PairingCredential{base, "studio", "ctrl", "token"};
  StartupPairingInputs inputs;
  if (c.configured_url) inputs.configured_runtime_url = expand(*c.configured_url, base);
  inputs.configured_master_headset = c.configured_master;
  inputs.timeout = 300ms;

  const RuntimePairingState state = test::run_coroutine(restore_pairing_at_startup(stored, inputs));
  EXPECT_EQ(state.credential_status, c.expected) << credential_status_text(state.credential_status);
  EXPECT_EQ(state.runtime_url, c.runtime_url ? std::optional(expand(*c.runtime_url, base)) : std::nullopt);
  EXPECT_EQ(state.label, c.stored ? std::optional<std::string>("studio") : std::nullopt);
  EXPECT_EQ(state.controller_id.has_value(), c.keeps_token);
  EXPECT_EQ(state.trust_token.has_value(), c.keeps_token);
  EXPECT_EQ(state.master_headset, c.master);
  EXPECT_EQ(state.blocked_reason, c.reason);
  EXPECT_FALSE(state.expires_at);
  const auto requests = runtime.requests();
  EXPECT_EQ(requests.size(), c.requests);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("x-halvex-controller-id"), "ctrl");
    EXPECT_EQ(request.header("x-halvex-trust-token"), "token");
  }
}

const std::string kNoMaster(kNoMasterHeadsetReason);
const std::string kChanged(kRuntimeIdentityChangedReason);
const std::string kRejected(kCredentialRejectedReason);
const std::string kUnavailable(kRuntimeUnavailableReason);

ScriptedAnswer hang() { return ScriptedAnswer::silence(); }
// Each alone within the 300 ms bound of the table, the two together past it.
ScriptedAnswer late(ScriptedAnswer answer) {
  answer.delay = 200ms;
  return answer;
}
ScriptedAnswer json(unsigned status, std::string body) {
  return ScriptedAnswer::json(status, std::move(body));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartupRestoreTest,
    ::testing::Values(RestoreCase{"NoCredentialKeepsTheOptionsAsTyped",
                                  false,
                                  " http://192.168.1.5:8080/ ",
                                  "Q1",
                                  {},
                                  {},
                                  CredentialStatus::NotConfigured,
                                  " http://192.168.1.5:8080/ ",
                                  false,
                                  "Q1",
                                  std::nullopt,
                                  0},
                      RestoreCase{"ConfiguredUrlEqualAfterTrimmingIsProbed",
                                  true,
                                  " {base}/// ",
                                  "Q1",
                                  {},
                                  {},
                                  CredentialStatus::Restored,
                                  "{base}",
                                  true,
                                  std::nullopt,
                                  kNoMaster,
                                  2},
                      RestoreCase{"UpperCaseSchemeIsAnotherRuntime",
                                  true,
                                  "HTTP://127.0.0.1",
                                  {},
                                  {},
                                  {},
                                  CredentialStatus::RuntimeIdentityChanged,
                                  "HTTP://127.0.0.1",
                                  false,
                                  std::nullopt,
                                  kChanged,
                                  0},
                      RestoreCase{"SpacesOnlyTrimToEmpty",
                                  true,
                                  "   ",
                                  {},
                                  {},
                                  {},
                                  CredentialStatus::RuntimeIdentityChanged,
                                  "",
                                  false,
                                  std::nullopt,
                                  kChanged,
                                  0},
                      RestoreCase{"MasterFromStatusWithoutHeadsets",
                                  true,
                                  {},
                                  {},
                                  {},
                                  json(200, R"({"runtime":{"masterHeadsetId":"Q2"}})"),
                                  CredentialStatus::Restored,
                                  "{base}",
                                  true,
                                  "Q2",
                                  std::nullopt,
                                  2},
                      RestoreCase{"MasterFromTheHeadsetList",
                                  true,
                                  {},
                                  {},
                                  json(200, R"([{"id":"A"},{"id":"B","isMaster":true}])"),
                                  json(200, "{}"),
                                  CredentialStatus::Restored,
                                  "{base}",
                                  true,
                                  "B",
                                  std::nullopt,
                                  2},
                      RestoreCase{"HeadsetsUnauthorized",
                                  true,
                                  {},
                                  {},
                                  json(401, "{}"),
                                  {},
                                  CredentialStatus::RevokedOrInvalid,
                                  "{base}",
                                  false,
                                  std::nullopt,
                                  kRejected,
                                  1},
                      RestoreCase{"UnauthorizedWithOversizedBody",
                                  true,
                                  {},
                                  {},
                                  ScriptedAnswer::text(401, std::string(2 * 1024 * 1024, 'x')),
                                  {},
                                  CredentialStatus::RevokedOrInvalid,
                                  "{base}",
                                  false,
                                  std::nullopt,
                                  kRejected,
                                  1},
                      RestoreCase{"StatusForbidden",
                                  true,
                                  {},
                                  {},
                                  json(200, "[]"),
                                  json(403, std::string(64 * 1024, 'f')),
                                  CredentialStatus::RevokedOrInvalid,
                                  "{base}",
                                  false,
                                  std::nullopt,
                                  kRejected,
                                  2},
                      RestoreCase{"ServerError",
                                  true,
                                  {},
                                  {},
                                  json(500, "{}"),
                                  {},
                                  CredentialStatus::ReconnectRequired,
                                  "{base}",
                                  true,
                                  std::nullopt,
                                  kUnavailable,
                                  1},
                      RestoreCase{"EmptySuccessBody",
                                  true,
                                  {},
                                  {},
                                  json(200, ""),
                                  {},
                                  CredentialStatus::ReconnectRequired,
                                  "{base}",
                                  true,
                                  std::nullopt,
                                  kUnavailable,
                                  1},
                      RestoreCase{"Redirect",
                                  true,
                                  {},
                                  {},
                                  redirect(),
                                  {},
                                  CredentialStatus::ReconnectRequired,
                                  "{base}",
                                  true,
                                  std::nullopt,
                                  kUnavailable,
                                  1},
                      RestoreCase{"TwoSlowAnswersTogetherPastTheBound",
                                  true,
                                  {},
                                  {},
                                  late(json(200, "[]")),
                                  late(json(200, "{}")),
                                  CredentialStatus::ReconnectRequired,
                                  "{base}",
                                  true,
                                  std::nullopt,
                                  kUnavailable,
                                  2},
                      RestoreCase{"HangEndedByTheDeadline",
                                  true,
                                  {},
                                  {},
                                  json(200, "[]"),
                                  hang(),
                                  CredentialStatus::ReconnectRequired,
                                  "{base}",
                                  true,
                                  std::nullopt,
                                  kUnavailable,
                                  2}),
    [](const auto& info) { return info.param.name; });

TEST(StartupRestore, RefusedConnectionLeavesReconnectRequired) {
  std::string closed;
  {
    FakeRuntime gone;
    closed = gone.base_url();
  }
  const PairingCredential stored{closed, "studio", "ctrl", "token"};
  const RuntimePairingState state = test::run_coroutine(
      restore_pairing_at_startup(stored, StartupPairingInputs{std::nullopt, "Q1", {}, 300ms}));
  EXPECT_EQ(state.credential_status, CredentialStatus::ReconnectRequired);
  EXPECT_EQ(PairingCredential::from_state(state), stored) << "the loop needs the whole credential";
  EXPECT_FALSE(state.master_headset) << "the configured master is only for an unpaired service";
  EXPECT_TRUE(state.headsets.empty());
}

}  // namespace
}  // namespace qm::runtime_pairing
