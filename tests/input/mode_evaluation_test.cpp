#include <gtest/gtest.h>

#include "input/button_modes.hpp"

namespace qm::input {
namespace {

const text::Uuid kProject = *text::Uuid::parse("6f1c2b7e-3a4d-4e5f-8a9b-0c1d2e3f4a5b");
const text::Uuid kToggle = *text::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const text::Uuid kOtherToggle = *text::Uuid::parse("1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const text::Uuid kMomentary = *text::Uuid::parse("2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const text::Uuid kLatch = *text::Uuid::parse("3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

registry::ProjectRegistry make_registry() {
  registry::ProjectRegistry registry;
  registry.project_uuid = kProject;
  for (auto [uuid, mode] : {std::pair{kToggle, " Toggle\n"}, std::pair{kOtherToggle, "toggle"},
                            std::pair{kMomentary, "momentary"}, std::pair{kLatch, "latch"}}) {
    registry::RegistryButton button;
    button.uuid = uuid;
    button.mode = mode;
    button.last_seen_utc = *text::parse_rfc3339("2025-03-01T10:15:30.25Z");
    registry.buttons.push_back(button);
  }
  return registry;
}

InputEvent event(const text::Uuid& button, std::uint8_t value) {
  InputEvent e;
  e.kind = std::string(kButtonInputEventKind);
  e.project_uuid = kProject;
  e.button_uuid = button;
  e.value = value;
  return e;
}

ModeOutcome outcome(ButtonModeState& cache, const registry::ProjectRegistry& registry,
                    const text::Uuid& button, std::uint8_t value) {
  auto decided = evaluate_button_mode(cache, registry, event(button, value));
  EXPECT_TRUE(std::holds_alternative<ModeDecision>(decided));
  if (!std::holds_alternative<ModeDecision>(decided)) return {};
  const ModeDecision& decision = std::get<ModeDecision>(decided);
  EXPECT_EQ(decision.effective.has_value(), decision.outcome.dispatch);
  if (decision.effective) {
    EXPECT_EQ(decision.effective->value, decision.outcome.value);
  }
  return decision.outcome;
}

TEST(EvaluateButtonMode, ToggleAlternatesOnPressesAndIgnoresReleases) {
  ButtonModeState cache;
  const auto registry = make_registry();
  EXPECT_EQ(outcome(cache, registry, kToggle, 1), (ModeOutcome{true, false, 1}));
  EXPECT_EQ(outcome(cache, registry, kToggle, 0), (ModeOutcome{false, true, 0}));
  EXPECT_EQ(outcome(cache, registry, kOtherToggle, 1), (ModeOutcome{true, false, 1}));  // its own state
  EXPECT_EQ(outcome(cache, registry, kToggle, 1), (ModeOutcome{true, false, 0}));
  EXPECT_EQ(outcome(cache, registry, kToggle, 0), (ModeOutcome{false, true, 0}));
  EXPECT_EQ(outcome(cache, registry, kMomentary, 1), (ModeOutcome{true, false, 1}));
  EXPECT_EQ(outcome(cache, registry, kMomentary, 0), (ModeOutcome{true, false, 0}));
}

TEST(EvaluateButtonMode, AChangedRegistryStartsEveryToggleAgain) {
  ButtonModeState cache;
  auto registry = make_registry();
  EXPECT_EQ(outcome(cache, registry, kToggle, 1).value, 1);
  EXPECT_EQ(outcome(cache, registry, kToggle, 1).value, 0);
  registry.buttons[3].last_seen_utc = *text::parse_rfc3339("2025-03-01T10:15:31Z");  // a refresh
  EXPECT_EQ(outcome(cache, registry, kToggle, 1).value, 1);
}

TEST(EvaluateButtonMode, UnknownModeIsAnErrorAndKeepsToggles) {
  ButtonModeState cache;
  const auto registry = make_registry();
  EXPECT_EQ(outcome(cache, registry, kToggle, 1).value, 1);
  EXPECT_TRUE(std::holds_alternative<ModeError>(evaluate_button_mode(cache, registry, event(kLatch, 1))));
  EXPECT_EQ(outcome(cache, registry, kToggle, 1).value, 0);
}

std::uint8_t installed_value(ButtonModeState& cache,
                             const std::shared_ptr<const registry::ProjectRegistry>& installed,
                             const text::Uuid& button) {
  auto decided = evaluate_button_mode(cache, installed, event(button, 1));
  EXPECT_TRUE(std::holds_alternative<ModeDecision>(decided));
  return std::holds_alternative<ModeDecision>(decided) ? std::get<ModeDecision>(decided).outcome.value : 0;
}

TEST(EvaluateButtonMode, AnInstalledRegistryIsJudgedByContentNotByWhichCopyItIs) {
  ButtonModeState cache;
  auto installed = std::make_shared<const registry::ProjectRegistry>(make_registry());
  EXPECT_EQ(installed_value(cache, installed, kToggle), 1);
  EXPECT_EQ(installed_value(cache, installed, kToggle), 0);
  EXPECT_EQ(installed_value(cache, installed, kToggle), 1);

  // The same buttons installed anew (a save that changed nothing): the toggle goes on.
  installed = std::make_shared<const registry::ProjectRegistry>(make_registry());
  EXPECT_EQ(installed_value(cache, installed, kToggle), 0);

  // A refreshed button: every toggle starts again.
  registry::ProjectRegistry refreshed = make_registry();
  refreshed.buttons[3].last_seen_utc = *text::parse_rfc3339("2025-03-01T10:15:31Z");
  installed = std::make_shared<const registry::ProjectRegistry>(refreshed);
  EXPECT_EQ(installed_value(cache, installed, kToggle), 1);
}

TEST(EvaluateButtonMode, AResetOrAnotherRegistryIsSeenByTheNextInstalledEvent) {
  ButtonModeState cache;
  const auto installed = std::make_shared<const registry::ProjectRegistry>(make_registry());
  EXPECT_EQ(installed_value(cache, installed, kToggle), 1);
  cache.reset();  // a workspace switch
  EXPECT_EQ(installed_value(cache, installed, kToggle), 1);
  EXPECT_TRUE(cache.registry_signature);

  // Judged against another registry in between, the installed one must be signed again.
  registry::ProjectRegistry other = make_registry();
  other.buttons.pop_back();
  EXPECT_EQ(outcome(cache, other, kToggle, 1).value, 1);
  EXPECT_EQ(installed_value(cache, installed, kToggle), 1);
  EXPECT_EQ(cache.registry_signature, registry_signature(*installed));
}

TEST(RegistrySignature, ListsEveryButtonWithModeTombstoneAndLastSeen) {
  auto registry = make_registry();
  registry.buttons.resize(1);
  registry.source_sha256 = "abc";
  EXPECT_EQ(registry_signature(registry),
            "6f1c2b7e-3a4d-4e5f-8a9b-0c1d2e3f4a5b|abc|0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d: Toggle\n"
            ":false:2025-03-01 10:15:30.250 UTC");
}

struct KindsRow {
  const char* name;
  std::string_view kind;
  std::string_view mode;
  std::uint8_t value;
  std::vector<std::string_view> kinds;
};
class TriggerKinds : public ::testing::TestWithParam<KindsRow> {};
TEST_P(TriggerKinds, ListInTableOrder) {
  const KindsRow& row = GetParam();
  EXPECT_EQ(trigger_kinds_for_input(row.kind, row.mode, row.value), row.kinds);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerKinds,
    ::testing::Values(
        KindsRow{"MomentaryPress", kButtonInputEventKind, "momentary", 1, {"button", "buttonPress"}},
        KindsRow{"MomentaryRelease", kButtonInputEventKind, "momentary", 0, {"button", "buttonRelease"}},
        KindsRow{"Toggle", kButtonInputEventKind, "toggle", 0, {"button", "buttonToggle"}},
        KindsRow{"StoredWithCapital", kButtonInputEventKind, "Toggle", 1, {"button"}},
        KindsRow{"OtherKind", "Other", "momentary", 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

trigger_graph::GraphNode trigger(std::string id, std::string kind, std::optional<std::string> source) {
  trigger_graph::GraphNode node;
  node.content =
      trigger_graph::GraphNode::Trigger{std::move(id), std::move(kind), std::move(source), json::Value()};
  return node;
}

TEST(FindMatchingTriggerNodes, OrdersByKindPositionThenId) {
  const std::string button = kMomentary.to_string();
  std::string upper = button;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  trigger_graph::TriggerGraph graph;
  graph.nodes = {trigger("t.b", "buttonPress", button),
                 trigger("t.a", "buttonPress", button),
                 trigger("t.z", "button", button),
                 trigger("t.t", "buttonToggle", button),
                 trigger("t.u", "button", upper),
                 trigger("t.n", "button", std::nullopt),
                 trigger("t.o", "button", kToggle.to_string())};
  EXPECT_EQ(find_matching_trigger_nodes(graph, button, kButtonInputEventKind, "momentary", 1),
            (std::vector<std::string>{"t.z", "t.a", "t.b"}));
  EXPECT_EQ(find_matching_trigger_nodes(graph, button, kButtonInputEventKind, "toggle", 1),
            (std::vector<std::string>{"t.z", "t.t"}));
}

}  // namespace
}  // namespace qm::input
