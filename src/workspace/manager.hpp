#pragma once
// The active workspace: loading one project's documents, switching the shared state to them, and
// the lease through which a handler keeps the workspace it resolved until its save is done.
//
//   auto lease = co_await workspace::enter_workspace(state.workspace_slots(), identity);   // switches when
//   needed if (!lease) co_return conflict("workspace persistence failed: " + lease.error().display()); auto
//   writing = co_await state.scene_slot->lock.lock(); auto saved = co_await
//   persistence::save_scene_document(*state.blocking, lease->paths().scene, next, rev);
//   // no switch can run until `lease` is dropped, so the save and the slot belong to one workspace

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "expected/expected.hpp"
#include "workspace/identity.hpp"
#include "workspace/load_error.hpp"
#include "workspace/paths.hpp"
#include "workspace/workspace_slots.hpp"

namespace qm::workspace {

// One workspace's documents as loaded.
struct WorkspaceDocuments {
  std::optional<registry::ProjectRegistry> registry;  // none without registry.doc
  app_state::StoredMappings mappings;                 // both lists empty at revision 0 without mappings.doc
  std::optional<json::Value> scene;                   // none without scene.doc
  std::uint64_t scene_revision = 0;
  std::optional<app_state::StoredTriggerGraph> trigger_graph;
};

// Reads registry, mappings, scene and trigger graph in that order and stops at the first failure,
// answering it. Writes nothing: a workspace without a folder loads as empty.
boost::asio::awaitable<Expected<WorkspaceDocuments, WorkspaceLoadError>> load_workspace_documents(
    async::BlockingPool& pool, WorkspacePaths paths);

// A copy of the active identity, or none before the first switch.
boost::asio::awaitable<std::optional<ProjectIdentity>> current_workspace_identity(WorkspaceSlots slots);

// Makes `identity` the active workspace: nothing happens when its projectId is already active
// (the stored name stays). Otherwise the documents are loaded and, only when all loaded, put in
// place one slot at a time, the identity stored and a "workspace" change published. On failure the
// load's error is answered and nothing has changed. Switches run one at a time and wait for every
// lease to end. Never call it while holding a lease, nor while holding the registry writer lock:
// the switch holds that lock itself from the registry load until the change is published, so that
// no other registry writer saves a registry of the workspace being left in between.
boost::asio::awaitable<Expected<void, WorkspaceLoadError>> switch_workspace(WorkspaceSlots slots,
                                                                            ProjectIdentity identity);

// Holds a workspace active: while a lease exists no switch can run.
class WorkspaceLease {
 public:
  WorkspaceLease(async::AsyncSharedMutex::SharedGuard guard, ProjectIdentity identity, WorkspacePaths paths)
      : guard_(std::move(guard)), identity_(std::move(identity)), paths_(std::move(paths)) {}

  // The identity as stored (its name is the one of the switch that made it active).
  const ProjectIdentity& identity() const { return identity_; }
  const WorkspacePaths& paths() const { return paths_; }

 private:
  async::AsyncSharedMutex::SharedGuard guard_;
  ProjectIdentity identity_;
  WorkspacePaths paths_;
};

// Switches to `identity` when it is not the active workspace, then holds it. Fails with the
// switch's error.
boost::asio::awaitable<Expected<WorkspaceLease, WorkspaceLoadError>> enter_workspace(
    WorkspaceSlots slots, ProjectIdentity identity);

// Holds whatever workspace is active; none while no workspace is active.
boost::asio::awaitable<std::optional<WorkspaceLease>> hold_active_workspace(WorkspaceSlots slots);

// The payload of the "workspace" change: {"projectId": id, "projectName": name or null}.
json::Value workspace_change_payload(const ProjectIdentity& identity);

}  // namespace qm::workspace
