#include "input/input_endpoint.hpp"

#include <algorithm>
#include <variant>

#include "dispatch/command_compilation.hpp"
#include "http/api_error.hpp"
#include "input/button_modes.hpp"
#include "input/input_road.hpp"
#include "json/writer.hpp"
#include "net/json_body.hpp"

namespace qm::input {
namespace {

net::Response fail(unsigned status, std::string message) {
  return http::ApiError{status, std::move(message)}.into_response();
}

net::Response accepted(const std::optional<ModeOutcome>& mode) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("accepted");
  writer.boolean(mode.has_value());
  writer.key("mode");
  if (mode) {
    writer.begin_object();
    writer.key("dispatch");
    writer.boolean(mode->dispatch);
    writer.key("ignoredRelease");
    writer.boolean(mode->ignored_release);
    writer.key("value");
    writer.unsigned_integer(mode->value);
    writer.end_object();
  } else {
    writer.null();
  }
  writer.key("replay");
  writer.boolean(!mode.has_value());
  writer.end_object();
  return net::Response::json(202, std::move(out));
}

net::Response no_published_graph(app_state::AppState& state, const InputEvent& event) {
  state.diagnostics.append(
      diagnostics::DiagnosticLevel::error, "Published trigger graph required for /v1/input dispatch",
      json::Object{{"buttonUuid", event.button_uuid.to_string()}, {"eventId", event.event_id.to_string()}});
  return fail(409, "published trigger graph is required before /v1/input can dispatch");
}

}  // namespace

boost::asio::awaitable<net::Response> process_input_event(app_state::AppState& state,
                                                          const std::optional<net::PeerAddress>& peer,
                                                          const InputEvent& event) {
  InputRoad& road = *state.input;
  // 1. The peer's rate window. A connection without a known peer shares the unspecified address.
  {
    auto holding = co_await road.rate_lock.lock();
    if (!check_input_rate_limit(road.limiter, peer.value_or(net::PeerAddress{}), road.clock())) {
      co_return fail(429, "input rate limit exceeded");
    }
  }
  // 2. Fields.
  if (event.kind != kButtonInputEventKind) co_return fail(400, "kind must be HalvexMRButtonInputEvent");
  if (event.schema_version != "1") co_return fail(400, "schemaVersion must be 1");
  if (event.value > 1) co_return fail(400, "value must be 0 or 1");
  // 3. Registry, 4. button.
  // Shared, not copied: a show's registry holds every button of the experience.
  const registry::ActiveRegistry::Current registry = state.registry->current();
  if (!registry) co_return fail(409, "registry has not been reconciled");
  auto button = std::find_if(registry->buttons.begin(), registry->buttons.end(), [&](const auto& candidate) {
    return candidate.uuid == event.button_uuid && !candidate.tombstoned;
  });
  if (button == registry->buttons.end() || registry->project_uuid != event.project_uuid) {
    co_return fail(409, "button is not active in the current registry");
  }
  const std::string mode_text = button->mode;
  const std::string button_text = event.button_uuid.to_string();

  // 5. Replay guard. The press takes its place in the button's lane under the same hold, so the
  // lane's order is the order of passing the guard.
  PressTicket ticket;
  {
    auto holding = co_await road.guard_lock.lock();
    auto verdict = check_input_event_guard(road.guard, event, road.clock());
    if (!verdict) {
      co_return fail(400, verdict.error() == InputGuardError::EventIdReused
                              ? "eventId was reused with different content"
                              : "sequence is stale or out of order");
    }
    if (*verdict) co_return accepted(std::nullopt);
    ticket = road.lanes->reserve(
        event.project_uuid.to_string() + "/" + button_text,
        [tasks = state.tasks](boost::asio::awaitable<void> task) { return tasks->spawn(std::move(task)); });
  }

  // 6. Published trigger graph.
  {
    auto reading = co_await state.trigger_graph_slot->lock.lock_shared();
    const auto& stored = state.trigger_graph_slot->value;
    if (!stored || !stored->data.published) co_return no_published_graph(state, event);
  }

  // 7. Mode.
  std::variant<ModeDecision, ModeError> decided = ModeError{};
  {
    auto holding = co_await state.button_modes->lock.lock();
    decided = evaluate_button_mode(state.button_modes->value, registry, event);
  }
  if (std::holds_alternative<ModeError>(decided)) co_return fail(400, "mode must be 'momentary' or 'toggle'");
  ModeDecision& decision = std::get<ModeDecision>(decided);
  if (!decision.effective) co_return accepted(decision.outcome);
  const InputEvent& effective = *decision.effective;

  // 9. The room-frame hand-off, from the scene as it stands now. The scene's read lock is held
  // until the commands are in the lane, so they are built from the scene itself, not a copy.
  // The graph's read lock is taken inside it; nothing takes the two the other way round.
  auto reading_scene = co_await state.scene_slot->lock.lock_shared();
  auto context = dispatch::build_runtime_handoff_context(
      state.scene_slot->value.scene, state.scene_slot->value.revision, effective.sequence);
  if (!context) co_return fail(409, context.error().display());

  // 8 and 10. Trigger nodes and commands, read in place under the graph's read lock rather than
  // from a copy of the whole graph; then 11, the press is handed to its lane.
  {
    auto reading = co_await state.trigger_graph_slot->lock.lock_shared();
    const auto& stored = state.trigger_graph_slot->value;
    if (!stored || !stored->data.published) co_return no_published_graph(state, event);
    const trigger_graph::TriggerGraphRevision& published = *stored->data.published;
    // The graph is validated and indexed once per document, not once per press.
    const auto lane =
        road.published_check.check(stored->kind, stored->revision, stored->sha256, published.graph);
    const std::vector<std::string> fired = find_matching_trigger_nodes(
        published.graph, lane->index, button_text, effective.kind, mode_text, effective.value);
    if (!lane->issues.empty())
      co_return fail(400, dispatch::DispatchBuildError::blocked(lane->issues).display());
    auto commands = dispatch::compile_validated_input_commands(
        published, published.revision, effective.event_id.to_string(), fired, *context, lane->index);
    if (!commands) co_return fail(400, commands.error().display());
    ticket.fill(std::move(*commands), state.dispatcher);
  }
  // 12.
  co_return accepted(decision.outcome);
}

net::Router build_input_router(app_state::AppState state) {
  net::Router router;
  router.post("/v1/input",
              [state = std::move(state)](net::Request& req) mutable -> boost::asio::awaitable<net::Response> {
                net::Extracted<InputEvent> event = net::extract_json<InputEvent>(req);
                if (!event) co_return std::move(event).rejection();
                co_return co_await process_input_event(state, req.peer, *event);
              });
  return router;
}

}  // namespace qm::input
