#include "http/admin/mappings.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state/slot_update.hpp"
#include "domain/mapping_validation.hpp"
#include "events/change_feed.hpp"
#include "http/admin/state_handlers.hpp"
#include "http/admin_credentials.hpp"
#include "http/api_error.hpp"
#include "http/mapping_response.hpp"
#include "net/json_body.hpp"
#include "persistence/document_io.hpp"
#include "persistence/mappings.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;
using domain::ButtonMapping;
using domain::MappingSet;
using Lane = std::vector<ButtonMapping> MappingSet::*;
using SlotOutcome = Expected<app_state::StoredMappings, ApiError>;

net::Response loopback_refusal() {
  return ApiError{403, std::string(kLoopbackAccessRequired)}.into_response();
}

asio::awaitable<net::Response> answer_lane(app_state::AppState& state, const net::Request& req, Lane lane) {
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  std::vector<ButtonMapping> copy;
  {
    auto reading = co_await state.mapping_slot->lock.lock_shared();
    copy = state.mapping_slot->value.mappings.*lane;
  }
  co_return mapping_list_response(std::move(copy));
}

// Saves `next` as the active workspace's mappings.doc on top of the slot's revision. Runs with the
// lease and the slot's write lock held (inside update_slot); announces the saved lane.
asio::awaitable<SlotOutcome> save_set(app_state::AppState& state, const workspace::WorkspaceLease& lease,
                                      std::uint64_t current_revision, MappingSet next, Lane lane,
                                      std::string_view lane_name) {
  auto saved = persistence::join_outcome(co_await async::run_blocking(*state.blocking, [&] {
    return persistence::save_mappings_document_blocking(lease.paths().mappings, current_revision, next);
  }));
  if (!saved) co_return SlotOutcome(Unexpected(ApiError{500, saved.error().display()}));
  const std::uint64_t count = (next.*lane).size();
  // Under the slot's lock, so that changes arrive in the order of the saves.
  events::publish_change(state.changes, "mappings",
                         json::Object{{"count", count}, {"lane", std::string(lane_name)}});
  co_return SlotOutcome(app_state::StoredMappings{std::move(next), saved->revision});
}

// The whole write: the workspace held, then the slot's write lock; `change` builds the next set
// from the current one or refuses. The slot takes the next set only once it is saved.
template <class Change>
asio::awaitable<MappingListOutcome> write_lane(app_state::AppState& state, Lane lane,
                                               std::string_view lane_name, Change change) {
  std::optional<workspace::WorkspaceLease> lease =
      co_await workspace::hold_active_workspace(state.workspace_slots());
  if (!lease)
    co_return MappingListOutcome(Unexpected(ApiError{409, std::string(kWorkspaceIdentityIsRequired)}));
  std::vector<ButtonMapping> answered;
  auto updated = co_await app_state::update_slot(
      *state.mapping_slot, [&](const app_state::StoredMappings& current) -> asio::awaitable<SlotOutcome> {
        Expected<MappingSet, ApiError> next = change(current.mappings);
        if (!next) co_return SlotOutcome(Unexpected(std::move(next.error())));
        answered = (*next).*lane;
        co_return co_await save_set(state, *lease, current.revision, std::move(*next), lane, lane_name);
      });
  if (!updated) co_return MappingListOutcome(Unexpected(std::move(updated.error())));
  co_return MappingListOutcome(std::move(answered));
}

}  // namespace

asio::awaitable<net::Response> get_admin_mappings_draft(app_state::AppState& state, const net::Request& req) {
  co_return co_await answer_lane(state, req, &MappingSet::draft);
}

asio::awaitable<net::Response> get_admin_mappings_published(app_state::AppState& state,
                                                            const net::Request& req) {
  co_return co_await answer_lane(state, req, &MappingSet::published);
}

asio::awaitable<net::Response> put_admin_mappings_draft(app_state::AppState& state, const net::Request& req) {
  net::Extracted<std::vector<ButtonMapping>> body = net::extract_json<std::vector<ButtonMapping>>(req);
  if (!body) co_return std::move(body).rejection();
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  // Before any lock: a refused draft never makes other requests wait.
  if (auto checked = domain::validate_mappings_for_draft(*body); !checked) {
    co_return ApiError{400, checked.error().message()}.into_response();
  }
  co_return mapping_list_response(co_await write_lane(
      state, &MappingSet::draft, "draft", [&](const MappingSet& current) -> Expected<MappingSet, ApiError> {
        MappingSet next{std::move(*body), current.published};
        return next;
      }));
}

asio::awaitable<net::Response> post_admin_publish(app_state::AppState& state, const net::Request& req) {
  // The body, if any, is not read.
  if (!is_loopback_peer(req.peer)) co_return loopback_refusal();
  co_return mapping_list_response(co_await write_lane(
      state, &MappingSet::published, "published",
      [](const MappingSet& current) -> Expected<MappingSet, ApiError> {
        // The slot's own draft is checked, under the write lock.
        if (auto checked = domain::validate_mappings_for_publish(current.draft); !checked) {
          return Unexpected(ApiError{400, checked.error().message()});
        }
        return MappingSet{current.draft, current.draft};
      }));
}

net::Router build_mappings_admin_router(app_state::AppState state) {
  const StateHandlers handler(std::move(state));
  net::Router router;
  router.get(kMappingsDraftPath, handler(&get_admin_mappings_draft));
  router.put(kMappingsDraftPath, handler(&put_admin_mappings_draft));
  router.get(kMappingsPublishedPath, handler(&get_admin_mappings_published));
  router.post(kPublishPath, handler(&post_admin_publish));
  return router;
}

}  // namespace qm::http
