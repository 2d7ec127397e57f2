// POST /v1/input through the service's own router over real HTTP: the scene step's refusals and
// the state they leave, the peer's rate window counting only bodies that make an event, and the
// body size limit.

#include "input/input_endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/authoring_layers.hpp"
#include "http/dispatch_routes_fixture.hpp"
#include "input/input_road.hpp"
#include "net/peer_address.hpp"
#include "support/install_registry.hpp"
#include "support/run_coroutine.hpp"
#include "support/wait_for.hpp"

namespace qm::input {
namespace {

using http::test::Answer;
using http::test::Call;
using http::test::From;
using http::test::kJson;
using http::test::kToken;

const net::PeerAddress kLoopback = net::PeerAddress::v4({127, 0, 0, 1}, 0);

class InputEndpointOverHttp : public http::test::ShowWorkspace {
 protected:
  // Registers the button of the workspace as `scene` leaves it, makes it a toggle and pairs with
  // the fake runtime.
  void set_up_show(const std::function<void(const std::filesystem::path& scene)>& change_scene = {}) {
    write_workspace(button_);
    if (change_scene) change_scene(workspace::workspace_paths(state_.config->data_dir, "demo-show").scene);
    ASSERT_EQ(post("/v1/register", R"({"projectId":"demo-show","reporterInstanceRef":"Button A"})").status,
              200u);
    registry::ProjectRegistry toggled = *state_.registry->snapshot();
    toggled.buttons.at(0).mode = "toggle";
    qm::test::install_registry(state_, std::move(toggled));
    const Answer paired =
        send(server_, Call("PUT", "/admin/runtime", {kToken, kJson},
                           R"({"runtimeUrl":")" + runtime_.base_url() + R"(","label":"Stage"})"));
    ASSERT_EQ(paired.status, 200u) << paired.body;
    preload_requests_ = runtime_.requests().size();
  }

  std::string event(std::string_view event_id, std::uint64_t sequence, std::string_view value = "1",
                    std::string_view kind = "HalvexMRButtonInputEvent") const {
    return R"({"kind":")" + std::string(kind) + R"(","schemaVersion":"1","projectUuid":")" +
           project_.to_string() + R"(","buttonUuid":")" + button_.to_string() + R"(","value":)" +
           std::string(value) + R"(,"sequence":)" + std::to_string(sequence) +
           R"(,"sentAtUtc":"2026-03-01T10:00:00Z","eventId":")" + std::string(event_id) + R"("})";
  }

  Answer press(const std::string& body, const From& from = {}) {
    return send(server_, Call("POST", "/v1/input", {kJson}, body), from);
  }

  std::size_t readings(const net::PeerAddress& peer) {
    auto holding = qm::test::run_coroutine(state_.input->rate_lock.lock());
    return state_.input->limiter.readings(peer);
  }

  bool toggle_is_on() {
    auto holding = qm::test::run_coroutine(state_.button_modes->lock.lock());
    const auto& toggles = state_.button_modes->value.toggles;
    const auto found = toggles.find(project_.to_string() + "/" + button_.to_string());
    return found != toggles.end() && found->second;
  }

  std::size_t actions_received() const {
    std::size_t n = 0;
    const auto all = runtime_.requests();
    for (std::size_t i = preload_requests_; i < all.size(); ++i) n += all[i].path == "/api/action";
    return n;
  }

  const text::Uuid project_ = text::Uuid::name_based_v5(text::kUrlNamespace, "demo-show");
  const text::Uuid button_ = text::Uuid::name_based_v5(project_, "Button A");
  std::size_t preload_requests_ = 0;  // the pairing's preload posts actions of its own
};

constexpr std::string_view kEventId = "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84";
constexpr std::string_view kReplay = R"({"accepted":false,"mode":null,"replay":true})";

json::Value read_scene(const std::filesystem::path& path) {
  auto loaded = persistence::load_document_blocking<json::Value>(path, "quillmere.scene.v1");
  EXPECT_TRUE(loaded && *loaded);
  return loaded && *loaded ? std::move((*loaded)->data) : json::Value();
}

void save_scene(const std::filesystem::path& path, const json::Value& scene) {
  ASSERT_TRUE(persistence::save_document_blocking(path, "quillmere.scene.v1", 0, scene));
}

struct UnusableScene {
  const char* name;
  std::function<void(const std::filesystem::path& scene)> change;
  std::string error;
};

void PrintTo(const UnusableScene& c, std::ostream* out) { *out << c.name; }

class SceneStep : public InputEndpointOverHttp, public ::testing::WithParamInterface<UnusableScene> {};

TEST_P(SceneStep, RefusesWith409AndKeepsTheWindowTheGuardAndTheFlippedToggle) {
  const UnusableScene& c = GetParam();
  set_up_show(c.change);
  const std::size_t entries_before = state_.diagnostics.snapshot().size();

  const Answer refused = press(event(kEventId, 1));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":")" + c.error + R"("})");
  EXPECT_EQ(readings(kLoopback), 1u);
  EXPECT_TRUE(toggle_is_on()) << "the toggle press flipped the state before the scene was read";
  EXPECT_EQ(state_.diagnostics.snapshot().size(), entries_before) << "the scene step logs nothing";

  // The guard remembers the event: its resend is a replay, and the toggle does not flip back.
  const Answer resent = press(event(kEventId, 1));
  EXPECT_EQ(resent.status, 202u);
  EXPECT_EQ(resent.body, kReplay);
  EXPECT_TRUE(toggle_is_on());

  auto holding = qm::test::run_coroutine(state_.dispatcher->tracker->lock.lock());
  EXPECT_EQ(state_.dispatcher->tracker->tracker.size(), 0u);
  EXPECT_EQ(actions_received(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SceneStep,
    ::testing::Values(
        UnusableScene{"NoScene", [](const std::filesystem::path& scene) { std::filesystem::remove(scene); },
                      "scene has not been opened"},
        UnusableScene{"NoRoomFrameHandoff",
                      [](const std::filesystem::path& scene) {
                        json::Value changed = read_scene(scene);
                        changed.as_object().erase("runtimeHandoff");
                        save_scene(scene, changed);
                      },
                      "scene runtime handoff context is missing required frame identity fields"},
        UnusableScene{"HandoffOutsideTheRoomFrame",
                      [](const std::filesystem::path& scene) {
                        json::Value changed = read_scene(scene);
                        changed.as_object()
                            .find("runtimeHandoff")
                            ->as_object()
                            .insert_or_assign("coordinateSpace", "world");
                        save_scene(scene, changed);
                      },
                      "scene runtime handoff context is invalid: coordinateSpace must be room-frame"}),
    [](const auto& info) { return std::string(info.param.name); });

class RateLimit : public InputEndpointOverHttp {
 protected:
  static constexpr std::uint64_t kLimit = 3;

  RateLimit() {
    // As the service builds the road from --rate-limit-per-minute, on a clock the test moves.
    state_.input->limiter = InputRateLimiter(kLimit);
    state_.input->clock = clock_.function();
  }
};

TEST_F(RateLimit, CountsEveryRequestThatMakesAnEventAndNoRefusedBody) {
  set_up_show();
  struct Row {
    const char* what;
    Call call;
    unsigned status;
    std::size_t readings;  // of the peer, after the request
  };
  const std::string oversized = event(kEventId, 1) + std::string(http::kAuthoringBodyLimit, ' ');
  const std::vector<Row> rows = {
      {"value out of range", Call("POST", "/v1/input", {kJson}, event(kEventId, 1, "256")), 422, 0},
      {"not JSON", Call("POST", "/v1/input", {kJson}, "{\"kind\":"), 400, 0},
      {"not declared JSON", Call("POST", "/v1/input", {}, event(kEventId, 1)), 415, 0},
      {"too large", Call("POST", "/v1/input", {kJson}, oversized), 413, 0},
      {"wrong kind", Call("POST", "/v1/input", {kJson}, event(kEventId, 1, "1", "Other")), 400, 1},
      {"press", Call("POST", "/v1/input", {kJson}, event(kEventId, 1)), 202, 2},
      {"replay", Call("POST", "/v1/input", {kJson}, event(kEventId, 1)), 202, 3},
      {"past the limit", Call("POST", "/v1/input", {kJson}, event("11111111-2222-4333-8444-555555555555", 2)),
       429, 3},
      {"refused body past the limit", Call("POST", "/v1/input", {kJson}, event(kEventId, 1, "256")), 422, 3},
  };
  for (const Row& row : rows) {
    const Answer answer = send(server_, row.call);
    EXPECT_EQ(answer.status, row.status) << row.what << ": " << answer.body;
    EXPECT_EQ(readings(kLoopback), row.readings) << row.what;
    if (row.status == 429) {
      EXPECT_EQ(answer.body, R"({"error":"input rate limit exceeded"})");
    }
  }

  // Another peer has a window of its own: its request gets past the limit to the field checks.
  const Answer other =
      press(event("22222222-2222-4333-8444-555555555555", 3, "1", "Other"), From{"127.0.0.2"});
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(other.body, R"({"error":"kind must be HalvexMRButtonInputEvent"})");

  // The refused press left the guard untouched: once the window has moved on it is new, not a replay.
  clock_.advance(std::chrono::seconds(61));
  const Answer later = press(event("11111111-2222-4333-8444-555555555555", 2));
  EXPECT_EQ(later.status, 202u);
  EXPECT_NE(later.body, kReplay);
  EXPECT_EQ(readings(kLoopback), 1u);
}

// The authoring router holds bodies to its limit: one byte over is refused before any step runs.
TEST_F(InputEndpointOverHttp, BodyAtTheLimitIsReadAndOneByteOverIsRefusedUncounted) {
  set_up_show();
  const std::string body = event(kEventId, 1);
  const std::string at_limit = body + std::string(http::kAuthoringBodyLimit - body.size(), ' ');
  const Answer over = press(at_limit + " ");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(readings(kLoopback), 0u);

  const Answer accepted = press(at_limit);
  EXPECT_EQ(accepted.status, 202u) << accepted.body;
  EXPECT_EQ(readings(kLoopback), 1u);
}

// The published graph's verdict is kept per document: a document that replaces it is validated
// before any command is built from it.
TEST_F(InputEndpointOverHttp, AReplacedPublishedGraphIsValidatedBeforeItsCommandsAreBuilt) {
  set_up_show();
  ASSERT_EQ(press(event(kEventId, 1)).status, 202u);
  ASSERT_TRUE(qm::test::wait_for([&] { return actions_received() == 1; }));
  {
    auto writing = qm::test::run_coroutine(state_.trigger_graph_slot->lock.lock());
    auto& stored = *state_.trigger_graph_slot->value;
    stored.data.published->graph.edges.at(0).to_node_id = "gone";
    stored.revision += 1;
    stored.sha256 = std::string(64, 'c');
  }
  const Answer blocked = press(event("22222222-2222-4333-8444-555555555555", 2));
  EXPECT_EQ(blocked.status, 400u);
  EXPECT_EQ(blocked.body.rfind(R"({"error":"trigger graph is blocked: [)", 0), 0u) << blocked.body;
  EXPECT_EQ(actions_received(), 1u);
}

}  // namespace
}  // namespace qm::input
