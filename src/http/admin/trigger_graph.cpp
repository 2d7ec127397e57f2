#include "http/admin/trigger_graph.hpp"

#include <string>
#include <utility>

#include "events/change_feed.hpp"
#include "http/admin/state_handlers.hpp"
#include "http/admin/trigger_graph_view.hpp"
#include "http/admin_credentials.hpp"
#include "http/api_error.hpp"
#include "http/workspace_gate.hpp"
#include "net/json_body.hpp"
#include "trigger_graph/store.hpp"
#include "trigger_graph/validation.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;
using trigger_graph::TriggerGraphDocument;
using trigger_graph::TriggerGraphRevision;
using trigger_graph::TriggerGraphState;

net::Response loopback_refusal() {
  return ApiError{403, std::string(kLoopbackAccessRequired)}.into_response();
}

net::Response revision_conflict(std::uint64_t expected, std::uint64_t current) {
  return ApiError{409, "trigger graph revision conflict: expected " + std::to_string(expected) +
                           ", current " + std::to_string(current)}
      .into_response();
}

net::Response view_answer(const std::optional<TriggerGraphState>& state,
                          trigger_graph::TriggerGraph fallback) {
  return net::Response::json(200,
                             write_trigger_graph_view(build_trigger_graph_view(state, std::move(fallback))));
}

// The save shared by PUT and POST, with the state's write lock and the lease held by the caller:
// on success the shared state becomes exactly what was saved and one change is published.
asio::awaitable<net::Response> save_and_answer(app_state::AppState& state,
                                               const workspace::WorkspaceLease& lease,
                                               const TriggerGraphDocument& next, std::uint64_t current,
                                               std::string_view lane) {
  auto saved = co_await trigger_graph::save_trigger_graph_document(
      *state.blocking, lease.paths().trigger_graph, next, current);
  if (!saved) co_return convert_trigger_graph_error(saved.error()).into_response();
  const std::uint64_t revision = saved->revision;
  state.trigger_graph_slot->value = std::move(*saved);
  events::publish_change(state.changes, "triggerGraph",
                         json::Object{{"lane", std::string(lane)}, {"revision", revision}});
  // A saved document always has a draft lane, so the fallback is never shown.
  co_return view_answer(state.trigger_graph_slot->value, trigger_graph::TriggerGraph{});
}

std::uint64_t current_revision(const std::optional<TriggerGraphState>& state) {
  return state ? state->revision : 0;
}

}  // namespace

asio::awaitable<net::Response> get_trigger_graph(app_state::AppState& state, const net::Request& req) {
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  std::optional<TriggerGraphState> stored;
  domain::MappingSet mappings;
  std::optional<registry::ProjectRegistry> active_registry;
  {
    // Held across the copies, so that all three come from the workspace this request names.
    auto lease = co_await enter_request_workspace(state, req);
    if (!lease) co_return std::move(lease.error());
    {
      auto reading = co_await state.trigger_graph_slot->lock.lock_shared();
      stored = state.trigger_graph_slot->value;
    }
    {
      auto reading = co_await state.mapping_slot->lock.lock_shared();
      mappings = state.mapping_slot->value.mappings;
    }
    active_registry = state.registration_snapshot();
  }
  // The migration scales with the mappings: built with nothing held.
  co_return view_answer(stored, fallback_trigger_graph(mappings, active_registry));
}

asio::awaitable<net::Response> put_trigger_graph(app_state::AppState& state, const net::Request& req) {
  net::Extracted<SaveDraftRequest> body = net::extract_json<SaveDraftRequest>(req);
  if (!body) co_return std::move(body).rejection();
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  // Before any lock: an invalid graph never makes other requests wait.
  if (auto issues = trigger_graph::validate_trigger_graph(body->graph); !issues.empty()) {
    co_return ApiError{400, trigger_graph::issues_debug_form(issues)}.into_response();
  }

  auto lease = co_await enter_request_workspace(state, req);
  if (!lease) co_return std::move(lease.error());
  // Held across the revision check, the save, the replacement and the change.
  auto writing = co_await state.trigger_graph_slot->lock.lock();
  const std::optional<TriggerGraphState>& stored = state.trigger_graph_slot->value;
  const std::uint64_t current = current_revision(stored);
  if (body->expected_revision != current) co_return revision_conflict(body->expected_revision, current);

  TriggerGraphDocument next = stored ? stored->data.clone() : TriggerGraphDocument{};
  // At the largest revision the store refuses before writing anything, so the wrapped lane
  // revision below never reaches a file.
  next.draft = TriggerGraphRevision{current + 1, text::UtcTime::now(), std::move(body->graph)};
  co_return co_await save_and_answer(state, *lease, next, current, "draft");
}

asio::awaitable<net::Response> post_trigger_graph(app_state::AppState& state, const net::Request& req) {
  net::Extracted<PublishRequest> body = net::extract_json<PublishRequest>(req);
  if (!body) co_return std::move(body).rejection();
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();

  auto lease = co_await enter_request_workspace(state, req);
  if (!lease) co_return std::move(lease.error());
  auto writing = co_await state.trigger_graph_slot->lock.lock();
  const std::optional<TriggerGraphState>& stored = state.trigger_graph_slot->value;
  const std::uint64_t current = current_revision(stored);
  if (body->expected_revision != current) co_return revision_conflict(body->expected_revision, current);

  TriggerGraphDocument next = stored ? stored->data.clone() : TriggerGraphDocument{};
  if (!next.draft) co_return ApiError{400, std::string(kTriggerGraphDraftRequired)}.into_response();
  trigger_graph::TriggerGraph graph = next.draft->graph.clone();
  if (auto issues = trigger_graph::validate_trigger_graph(graph); !issues.empty()) {
    co_return ApiError{400, trigger_graph::issues_debug_form(issues)}.into_response();
  }
  next.published = TriggerGraphRevision{current + 1, text::UtcTime::now(), std::move(graph)};
  co_return co_await save_and_answer(state, *lease, next, current, "published");
}

net::Router build_trigger_graph_router(app_state::AppState state) {
  const StateHandlers handler(std::move(state));
  net::Router router;
  router.get(kTriggerGraphPath, handler(&get_trigger_graph));
  router.put(kTriggerGraphPath, handler(&put_trigger_graph));
  router.post(kTriggerGraphPath, handler(&post_trigger_graph));
  return router;
}

}  // namespace qm::http
