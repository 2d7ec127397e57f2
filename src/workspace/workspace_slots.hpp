#pragma once
// What a workspace switch works on: the handles of the shared state that it reads and replaces,
// and nothing else. The application state hands them over (AppState::workspace_slots); every
// handle is shared with it, so a switch made through them is seen through every state clone.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app_state/document_loads.hpp"
#include "app_state/slots.hpp"
#include "async/async_shared_mutex.hpp"
#include "async/blocking_pool.hpp"
#include "events/change_feed.hpp"
#include "registry/active_registry.hpp"
#include "workspace/identity.hpp"

namespace qm::workspace {

struct WorkspaceSlots {
  // Where the workspaces' folders are, and the pool their documents load on.
  std::filesystem::path data_dir;
  std::shared_ptr<async::BlockingPool> blocking;
  // Taken exclusively by a switch, shared by every lease (see WorkspaceLease).
  std::shared_ptr<async::AsyncSharedMutex> gate;
  // The active workspace: none until the first successful switch; only the switch writes it.
  std::shared_ptr<app_state::MutexSlot<std::optional<ProjectIdentity>>> active;
  // What a switch replaces with the next workspace's documents.
  std::shared_ptr<registry::ActiveRegistry> registry;
  std::shared_ptr<app_state::SharedSlot<app_state::StoredMappings>> mapping_slot;
  std::shared_ptr<app_state::SharedSlot<app_state::SceneSlot>> scene_slot;
  std::shared_ptr<app_state::SharedSlot<std::optional<app_state::StoredTriggerGraph>>> trigger_graph_slot;
  // What others decided from the old workspace's documents, forgotten by a switch once the new
  // trigger graph is in and before the new workspace is active: registered by whoever keeps it
  // (button modes, so that every toggle starts again from its first press). Awaited; may be empty.
  std::function<boost::asio::awaitable<void>()> reset_derived_state;
  // Where the "workspace" change is published.
  events::ChangeFeed changes;
};

}  // namespace qm::workspace
