#include "workspace/manager.hpp"

#include "persistence/document_io.hpp"
#include "registry/store.hpp"

namespace qm::workspace {

boost::asio::awaitable<Expected<WorkspaceDocuments, std::string>> load_workspace_documents(
    async::BlockingPool& pool, WorkspacePaths paths) {
  WorkspaceDocuments documents;
  auto stored_registry = co_await registry::load_registry_document(pool, paths.registry);
  if (!stored_registry) co_return Unexpected(stored_registry.error().message());
  documents.registry = std::move(*stored_registry);

  auto mappings = co_await app_state::load_mappings_data(pool, paths.mappings);
  if (!mappings) co_return Unexpected(mappings.error().display());
  documents.mappings = std::move(*mappings);

  auto scene = co_await persistence::load_scene_document(pool, paths.scene);
  if (!scene) co_return Unexpected(scene.error().display());
  if (*scene) {
    documents.scene = std::move((*scene)->scene);
    documents.scene_revision = (*scene)->revision;
  }

  auto trigger_graph = co_await app_state::load_trigger_graph_data(pool, paths.trigger_graph);
  if (!trigger_graph) co_return Unexpected(trigger_graph.error().display());
  documents.trigger_graph = std::move(*trigger_graph);
  co_return documents;
}

boost::asio::awaitable<std::optional<ProjectIdentity>> current_workspace_identity(
    const app_state::AppState& state) {
  auto guard = co_await state.workspace->lock.lock();
  co_return state.workspace->value;
}

json::Value workspace_change_payload(const ProjectIdentity& identity) {
  return json::Object{
      {"projectId", identity.project_id},
      {"projectName", identity.project_name ? json::Value(*identity.project_name) : json::Value()}};
}

namespace {

bool is_active(const std::optional<ProjectIdentity>& active, const ProjectIdentity& identity) {
  return active && active->project_id == identity.project_id;
}

}  // namespace

boost::asio::awaitable<Expected<void, std::string>> switch_workspace(app_state::AppState& state,
                                                                     const ProjectIdentity& identity) {
  if (is_active(co_await current_workspace_identity(state), identity))
    co_return Expected<void, std::string>{};

  auto switching = co_await state.workspace_gate->lock();
  // Another switch may have made it active while this one waited.
  if (is_active(co_await current_workspace_identity(state), identity))
    co_return Expected<void, std::string>{};

  // Held from the registry load to the publish: a registry writer waiting on it then starts from
  // the new workspace's registry, never saves the old one's over it.
  auto registry_writing = co_await state.registry->lock_writers();
  WorkspacePaths paths = workspace_paths(state.config->data_dir, identity.project_id);
  auto documents = co_await load_workspace_documents(*state.blocking, std::move(paths));
  if (!documents) co_return Unexpected(std::move(documents.error()));

  // One slot at a time, each under its own lock, never two at once.
  state.registry->replace(registry_writing, std::move(documents->registry));
  {
    auto writing = co_await state.mapping_slot->lock.lock();
    state.mapping_slot->value = std::move(documents->mappings);
  }
  {
    auto writing = co_await state.scene_slot->lock.lock();
    state.scene_slot->value = app_state::SceneSlot{std::move(documents->scene), documents->scene_revision};
  }
  {
    auto writing = co_await state.trigger_graph_slot->lock.lock();
    state.trigger_graph_slot->value = std::move(documents->trigger_graph);
  }
  // Toggle states belong to the buttons of the workspace left behind.
  co_await state.button_modes->clear();
  {
    auto writing = co_await state.workspace->lock.lock();
    state.workspace->value = identity;
  }
  events::publish_change(state.changes, "workspace", workspace_change_payload(identity));
  co_return Expected<void, std::string>{};
}

boost::asio::awaitable<Expected<WorkspaceLease, std::string>> enter_workspace(
    app_state::AppState& state, const ProjectIdentity& identity) {
  for (;;) {
    auto holding = co_await state.workspace_gate->lock_shared();
    std::optional<ProjectIdentity> active = co_await current_workspace_identity(state);
    if (is_active(active, identity)) {
      WorkspacePaths paths = workspace_paths(state.config->data_dir, active->project_id);
      co_return WorkspaceLease(std::move(holding), std::move(*active), std::move(paths));
    }
    holding.unlock();
    auto switched = co_await switch_workspace(state, identity);
    if (!switched) co_return Unexpected(std::move(switched.error()));
    // Hold it now; should another switch slip in first, go round again.
  }
}

boost::asio::awaitable<std::optional<WorkspaceLease>> hold_active_workspace(app_state::AppState& state) {
  auto holding = co_await state.workspace_gate->lock_shared();
  std::optional<ProjectIdentity> active = co_await current_workspace_identity(state);
  if (!active) co_return std::nullopt;
  WorkspacePaths paths = workspace_paths(state.config->data_dir, active->project_id);
  co_return WorkspaceLease(std::move(holding), std::move(*active), std::move(paths));
}

}  // namespace qm::workspace
