#include "workspace/manager.hpp"

#include "persistence/document_io.hpp"
#include "registry/store.hpp"

namespace qm::workspace {

boost::asio::awaitable<Expected<WorkspaceDocuments, WorkspaceLoadError>> load_workspace_documents(
    async::BlockingPool& pool, WorkspacePaths paths) {
  WorkspaceDocuments documents;
  auto stored_registry = co_await registry::load_registry_document(pool, paths.registry);
  if (!stored_registry) co_return Unexpected(WorkspaceLoadError(std::move(stored_registry).error()));
  documents.registry = std::move(*stored_registry);

  auto mappings = co_await app_state::load_mappings_data(pool, paths.mappings);
  if (!mappings) {
    co_return Unexpected(
        WorkspaceLoadError(WorkspaceLoadError::Document::Mappings, std::move(mappings).error()));
  }
  documents.mappings = std::move(*mappings);

  auto scene = co_await persistence::load_scene_document(pool, paths.scene);
  if (!scene)
    co_return Unexpected(WorkspaceLoadError(WorkspaceLoadError::Document::Scene, std::move(scene).error()));
  if (*scene) {
    documents.scene = std::move((*scene)->scene);
    documents.scene_revision = (*scene)->revision;
  }

  auto trigger_graph = co_await app_state::load_trigger_graph_data(pool, paths.trigger_graph);
  if (!trigger_graph) co_return Unexpected(WorkspaceLoadError(std::move(trigger_graph).error()));
  documents.trigger_graph = std::move(*trigger_graph);
  co_return documents;
}

boost::asio::awaitable<std::optional<ProjectIdentity>> current_workspace_identity(WorkspaceSlots slots) {
  auto guard = co_await slots.active->lock.lock();
  co_return slots.active->value;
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

boost::asio::awaitable<Expected<void, WorkspaceLoadError>> switch_workspace(WorkspaceSlots slots,
                                                                            ProjectIdentity identity) {
  using Switched = Expected<void, WorkspaceLoadError>;
  if (is_active(co_await current_workspace_identity(slots), identity)) co_return Switched{};

  auto switching = co_await slots.gate->lock();
  // Another switch may have made it active while this one waited.
  if (is_active(co_await current_workspace_identity(slots), identity)) co_return Switched{};

  // Held from the registry load to the publish: a registry writer waiting on it then starts from
  // the new workspace's registry, never saves the old one's over it.
  auto registry_writing = co_await slots.registry->lock_writers();
  WorkspacePaths paths = workspace_paths(slots.data_dir, identity.project_id);
  auto documents = co_await load_workspace_documents(*slots.blocking, std::move(paths));
  if (!documents) co_return Unexpected(std::move(documents).error());

  // One slot at a time, each under its own lock, never two at once.
  slots.registry->replace(registry_writing, std::move(documents->registry));
  {
    auto writing = co_await slots.mapping_slot->lock.lock();
    slots.mapping_slot->value = std::move(documents->mappings);
  }
  {
    auto writing = co_await slots.scene_slot->lock.lock();
    slots.scene_slot->value = app_state::SceneSlot{std::move(documents->scene), documents->scene_revision};
  }
  {
    auto writing = co_await slots.trigger_graph_slot->lock.lock();
    slots.trigger_graph_slot->value = std::move(documents->trigger_graph);
  }
  if (slots.reset_derived_state) co_await slots.reset_derived_state();
  {
    auto writing = co_await slots.active->lock.lock();
    slots.active->value = identity;
  }
  events::publish_change(slots.changes, "workspace", workspace_change_payload(identity));
  co_return Switched{};
}

boost::asio::awaitable<Expected<WorkspaceLease, WorkspaceLoadError>> enter_workspace(
    WorkspaceSlots slots, ProjectIdentity identity) {
  for (;;) {
    auto holding = co_await slots.gate->lock_shared();
    std::optional<ProjectIdentity> active = co_await current_workspace_identity(slots);
    if (is_active(active, identity)) {
      WorkspacePaths paths = workspace_paths(slots.data_dir, active->project_id);
      co_return WorkspaceLease(std::move(holding), std::move(*active), std::move(paths));
    }
    holding.unlock();
    auto switched = co_await switch_workspace(slots, identity);
    if (!switched) co_return Unexpected(std::move(switched).error());
    // Hold it now; should another switch slip in first, go round again.
  }
}

boost::asio::awaitable<std::optional<WorkspaceLease>> hold_active_workspace(WorkspaceSlots slots) {
  auto holding = co_await slots.gate->lock_shared();
  std::optional<ProjectIdentity> active = co_await current_workspace_identity(slots);
  if (!active) co_return std::nullopt;
  WorkspacePaths paths = workspace_paths(slots.data_dir, active->project_id);
  co_return WorkspaceLease(std::move(holding), std::move(*active), std::move(paths));
}

}  // namespace qm::workspace
