// POST /v1/register over real HTTP: the checks in their order, the registry a registration begins
// or joins, what is saved and announced, and a save that fails leaving everything as it was.

#include "http/registration.hpp"

#include <filesystem>
#include <fstream>

#include "events/change_feed.hpp"
#include "http/dispatch_routes_fixture.hpp"
#include "registry/store.hpp"
#include "support/install_registry.hpp"
#include "workspace/manager.hpp"
#include "workspace/paths.hpp"

namespace qm::http::test {
namespace {

namespace fs = std::filesystem;

const text::Uuid kDemoUuid = text::Uuid::name_based_v5(text::kUrlNamespace, "demo-show");

class Registration : public DispatchRoutes {
 protected:
  Registration() : changes_(state_.changes.subscribe()) {}

  Answer register_with(const std::string& body, std::vector<net::Header> headers = {}) {
    return post("/v1/register", body, std::move(headers));
  }
  fs::path registry_doc(const std::string& project = "demo-show") const {
    return workspace::workspace_paths(state_.config->data_dir, project).registry;
  }
  std::optional<registry::ProjectRegistry> stored(const std::string& project = "demo-show") const {
    auto loaded = registry::load_registry_document_blocking(registry_doc(project));
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }
  // The kinds of the change events published since the fixture subscribed.
  std::vector<std::string> published() {
    std::vector<std::string> kinds;
    while (auto received = changes_.try_recv()) {
      if (const auto* event = std::get_if<events::ChangeEvent>(&*received)) kinds.push_back(event->kind);
    }
    return kinds;
  }
  void install(registry::ProjectRegistry next) { qm::test::install_registry(state_, std::move(next)); }

  events::ChangeFeed::Channel::Receiver changes_;
};

TEST_F(Registration, FirstRegistrationBeginsTheRegistryAndSavesIt) {
  const Answer answer = register_with(
      R"({"projectId":" demo-show ","projectName":"Demo Show","reporterInstanceRef":"  Button A ","displayName":" "})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const text::Uuid button = text::Uuid::name_based_v5(kDemoUuid, "Button A");
  EXPECT_EQ(answer.body, R"({"projectUuid":")" + kDemoUuid.to_string() + R"(","buttonUuid":")" +
                             button.to_string() + R"(","reporterInstanceRef":"Button A"})");

  const auto active = state_.registration_snapshot();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->project_uuid, kDemoUuid);
  EXPECT_EQ(active->source_ifx, "Demo Show");
  ASSERT_EQ(active->buttons.size(), 1u);
  const registry::RegistryButton& added = active->buttons[0];
  EXPECT_EQ(added.uuid, button);
  EXPECT_EQ(added.native_ref, "Button A");
  EXPECT_EQ(added.display_name, "Button A");
  EXPECT_EQ(added.mode, "momentary");
  EXPECT_EQ(added.ordinal, 0u);
  EXPECT_EQ(added.structural_key, "demo-show|Button A");
  EXPECT_EQ(stored(), active);
  EXPECT_EQ(published(), (std::vector<std::string>{"workspace", "registry_changed"}));

  // The same reporter again is found by reference: same answer, nothing published.
  const Answer again = register_with(R"({"projectId":"demo-show","reporterInstanceRef":"Button A"})");
  EXPECT_EQ(again.body, answer.body);
  EXPECT_TRUE(published().empty());
}

struct RefusalCase {
  std::string name;
  std::string body;
  std::vector<net::Header> headers;
  unsigned status;
  std::string error;
  bool switched;  // the refusal comes after the workspace switch
};

class RegistrationRefusals : public Registration, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RegistrationRefusals, AnswerInTheirOrder) {
  const RefusalCase& c = GetParam();
  const Answer answer = register_with(c.body, c.headers);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})");
  const auto active =
      qm::test::run_coroutine(workspace::current_workspace_identity(state_.workspace_slots()));
  EXPECT_EQ(active.has_value(), c.switched);
  EXPECT_FALSE(state_.registration_snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationRefusals,
    ::testing::Values(
        RefusalCase{"LanPeer",
                    R"({"projectId":"demo-show","reporterInstanceRef":"A"})",
                    {kLanPeer},
                    403,
                    "loopback access required",
                    false},
        RefusalCase{
            "EmptyBody", "{}", {}, 400, std::string(workspace::project_identity_missing_message), false},
        RefusalCase{"ShortProjectId",
                    R"({"projectId":"ab"})",
                    {},
                    400,
                    std::string(workspace::project_identity_invalid_message),
                    false},
        RefusalCase{"BlankReporter",
                    R"({"projectId":"demo-show","reporterInstanceRef":"  "})",
                    {},
                    400,
                    "reporterInstanceRef is required",
                    true},
        RefusalCase{"UnknownMode",
                    R"({"projectId":"demo-show","reporterInstanceRef":"A","mode":"sometimes"})",
                    {},
                    400,
                    "mode must be 'momentary' or 'toggle'",
                    true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Registration, ModeIsReadInAnyCaseWithBlanksAround) {
  ASSERT_EQ(
      register_with(R"({"projectId":"demo-show","reporterInstanceRef":"T","mode":"  TOGGLE\t"})").status,
      200u);
  EXPECT_EQ(state_.registration_snapshot()->buttons[0].mode, "toggle");
}

TEST_F(Registration, RegistryOfAnotherProjectAnswersConflictAndStaysWhole) {
  ASSERT_EQ(register_with(R"({"projectId":"demo-show","reporterInstanceRef":"A"})").status, 200u);
  registry::ProjectRegistry other = *state_.registration_snapshot();
  other.project_uuid = *text::Uuid::parse("00000000-0000-4000-8000-0000000000aa");
  install(other);
  published();
  for (
      const std::string body :
      {R"({"projectId":"demo-show","reporterInstanceRef":"B"})",
       R"({"projectId":"demo-show","reporterInstanceRef":"B","projectUuid":"000000000000400080000000000000AA"})"}) {
    const Answer answer = register_with(body);
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.body, R"({"error":"project UUID does not match the active registry"})");
  }
  EXPECT_EQ(state_.registration_snapshot(), other);
  EXPECT_TRUE(published().empty());
}

TEST_F(Registration, DisplayNameFindsOnlyAUniqueButtonAndATombstoneIsRevived) {
  ASSERT_EQ(register_with(R"({"projectId":"demo-show","reporterInstanceRef":"A","displayName":"Go"})").status,
            200u);
  // One momentary "Go": another reporter with that display name is told it is that button.
  const Answer same =
      register_with(R"({"projectId":"demo-show","reporterInstanceRef":"B","displayName":"Go"})");
  EXPECT_EQ(parse(same.body).find("reporterInstanceRef")->as_string(), "A");
  // A toggle "Go" is another button.
  ASSERT_EQ(register_with(
                R"({"projectId":"demo-show","reporterInstanceRef":"C","displayName":"Go","mode":"toggle"})")
                .status,
            200u);
  ASSERT_EQ(state_.registration_snapshot()->buttons.size(), 2u);
  registry::ProjectRegistry two_of_a_kind = *state_.registration_snapshot();
  two_of_a_kind.buttons[1].mode = "MOMENTARY";
  install(two_of_a_kind);
  // Now "Go" names two momentary buttons: a guess could bind the reporter to another's button.
  const Answer own =
      register_with(R"({"projectId":"demo-show","reporterInstanceRef":"D","displayName":"Go"})");
  EXPECT_EQ(parse(own.body).find("reporterInstanceRef")->as_string(), "D");
  EXPECT_EQ(state_.registration_snapshot()->buttons.size(), 3u);

  registry::ProjectRegistry tombstoned = *state_.registration_snapshot();
  tombstoned.buttons[0].tombstoned = true;
  tombstoned.buttons[0].tombstoned_at_utc = text::UtcTime::now();
  install(tombstoned);
  const Answer revived =
      register_with(R"({"projectId":"demo-show","reporterInstanceRef":"A","mode":"toggle"})");
  ASSERT_EQ(revived.status, 200u);
  const auto after = *state_.registration_snapshot();
  ASSERT_EQ(after.buttons.size(), 3u);
  EXPECT_FALSE(after.buttons[0].tombstoned);
  EXPECT_EQ(after.buttons[0].mode, "toggle");
  EXPECT_EQ(after.buttons[0].ordinal, 0u);
  EXPECT_EQ(stored(), after);
}

// A save that fails must leave memory, file and feed as they were, so that a retry cannot be told
// of a button that was never stored.
TEST_F(Registration, FailedSaveChangesNothingAndARetryFailsAgain) {
  ASSERT_EQ(register_with(R"({"projectId":"demo-show","reporterInstanceRef":"A"})").status, 200u);
  const auto before = state_.registration_snapshot();
  published();
  fs::remove(registry_doc());
  fs::create_directories(registry_doc() / "in-the-way");

  for (int attempt = 0; attempt < 2; ++attempt) {
    const Answer answer = register_with(R"({"projectId":"demo-show","reporterInstanceRef":"B"})");
    EXPECT_EQ(answer.status, 500u) << answer.body;
    EXPECT_EQ(state_.registration_snapshot(), before);
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(fs::is_directory(registry_doc()));
  }
}

TEST_F(Registration, ResetsTheButtonModesOnlyWhenItSaved) {
  qm::test::run_coroutine([](app_state::AppState& state) -> boost::asio::awaitable<bool> {
    auto holding = co_await state.button_modes->lock.lock();
    state.button_modes->value.registry_signature = "old";
    state.button_modes->value.toggles["x/y"] = true;
    co_return true;
  }(state_));
  ASSERT_EQ(register_with(R"({"projectId":"demo-show","reporterInstanceRef":"A"})").status, 200u);
  EXPECT_FALSE(state_.button_modes->value.registry_signature);
  EXPECT_TRUE(state_.button_modes->value.toggles.empty());
}

}  // namespace
}  // namespace qm::http::test
