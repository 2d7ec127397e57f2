#pragma once
// The one record of shared state, built once at start-up and cloned into every handler and task.
// Every field is a shared handle, so a change made through one clone is seen through all; what
// changes is the content behind each field's own lock or channel, never the field itself.
//
//   auto built = co_await app_state::AppState::build(config, pool, platform::process_environment);
//   if (!built) co_return fail(built.error().debug_form());
//   app_state::AppState state = built->clone();
//   {
//     auto reading = co_await state.scene_slot->lock.lock_shared();
//     use(state.scene_slot->value.scene);
//   }
//
// Lock order: a handler that saves into the active workspace takes the workspace gate (shared)
// before any other lock, and never calls switch_workspace while it holds the gate. The registry's
// writer lock comes next, then the slot locks.
//
// How a new subsystem joins (so that this record and the route table stay small and readable):
// - Its shared state is one small handle type of its own, declared and built by its own module
//   (say `dispatch::DispatchState` with `dispatch::build_dispatch_state(...)`), with a comment on
//   what each of its locks guards. This record gains exactly one field for it, a
//   `std::shared_ptr<...>` to that handle, filled in `build`; nothing of the subsystem's insides
//   appears here.
// - What it needs of the configuration it reads from `config` (StateConfig), never from the host.
// - It takes only the handles it works on, as the workspace switch takes workspace_slots(), rather
//   than the whole record, wherever it can.
// - Its routes come from one function in its own module returning a net::Router (as
//   http::build_session_router does), which src/http/router.cpp merges at that subsystem's row of
//   the table. Routes join a router before its layers: a route added after a layer is refused at
//   start-up, so none can slip outside the admin gate.
// - Its long-running work is started into the service's task group, never detached, so that the
//   stop cancels and awaits it; its blocking file work goes through the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "app_state/document_loads.hpp"
#include "app_state/slots.hpp"
#include "app_state/state_config.hpp"
#include "async/async_mutex.hpp"
#include "async/async_shared_mutex.hpp"
#include "async/blocking_pool.hpp"
#include "async/task_group.hpp"
#include "async/watch.hpp"
#include "diagnostics/log.hpp"
#include "dispatch/http_dispatcher.hpp"
#include "events/change_feed.hpp"
#include "expected/expected.hpp"
#include "http/admin_session_table.hpp"
#include "input/button_mode_state.hpp"
#include "input/input_road.hpp"
#include "json/value.hpp"
#include "persistence/document_error.hpp"
#include "platform/environment.hpp"
#include "registry/active_registry.hpp"
#include "registry/project_registry.hpp"
#include "runtime_pairing/credential_store.hpp"
#include "runtime_pairing/pairing_handle.hpp"
#include "workspace/identity.hpp"
#include "workspace/workspace_slots.hpp"

namespace qm::app_state {

using AdminSession = http::AdminSession;

// Why start-up could not build the state: the first document that failed to load.
class StartupError {
 public:
  enum class Document { Mappings, Scene, TriggerGraph, Registry };
  StartupError(Document document, persistence::DocumentError error)
      : document_(document), error_(std::move(error)) {}
  explicit StartupError(trigger_graph::TriggerGraphError error)
      : document_(Document::TriggerGraph), error_(std::move(error)) {}

  Document document() const { return document_; }
  // The mappings and scene failures print as the document error itself; the trigger-graph and
  // registry loads print their own errors: Document(Checksum), Validation([...]). A registry load
  // fails only in its Document case.
  std::string debug_form() const;
  std::string display() const;
  // The operating system's error code when the document could not be read at all.
  std::optional<int> os_error_code() const;

 private:
  Document document_;
  std::variant<persistence::DocumentError, trigger_graph::TriggerGraphError> error_;
};

class AppState {
 public:
  // Loads mappings.doc, scene.doc, trigger-graph.doc and registry.doc in that order (a missing file
  // gives the empty default, any other failure ends the build) and creates every other field.
  static boost::asio::awaitable<Expected<AppState, StartupError>> build(
      std::shared_ptr<const StateConfig> config, std::shared_ptr<async::BlockingPool> blocking,
      const platform::EnvLookup& env);

  AppState clone() const { return *this; }

  // Drops every session whose expiry is not later than `now`, then looks the id up (exact text):
  // the id and its CSRF token, or none.
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> find_admin_session(
      std::string_view session_id) const;
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> find_admin_session(
      std::string_view session_id, std::chrono::steady_clock::time_point now) const;

  // The handles a workspace switch reads and replaces (workspace/manager.hpp).
  workspace::WorkspaceSlots workspace_slots() const;

  // A full copy of the active registry, taken under the channel's short read lock.
  std::optional<registry::ProjectRegistry> registration_snapshot() const { return registry->snapshot(); }

  // Fields, in the order of the shared-state record (those whose subsystems exist).
  std::shared_ptr<const StateConfig> config;
  // Both ends of the active registry channel and the lock every registry writer holds from its
  // load through save, replace and publish (the IFX watcher, reconcile, the button-mode change,
  // reporter registration and the workspace switch).
  std::shared_ptr<registry::ActiveRegistry> registry;
  std::shared_ptr<SharedSlot<StoredMappings>> mapping_slot;
  std::shared_ptr<SharedSlot<std::optional<StoredTriggerGraph>>> trigger_graph_slot;
  std::shared_ptr<SharedSlot<SceneSlot>> scene_slot;
  diagnostics::DiagnosticsLog diagnostics;
  events::ChangeFeed changes;
  std::shared_ptr<http::AdminSessionTable> admin_sessions;
  // Button modes as input handling last decided them; reset when the set of buttons changes.
  std::shared_ptr<input::ButtonModeSlot> button_modes;
  // The input road's rate windows, replay guard and per-button dispatch lanes.
  std::shared_ptr<input::InputRoad> input;
  // Sends each event's commands to the runtime; its tracker (behind its own mutex) is the one the
  // runtime's reports and the admin detail view read.
  std::shared_ptr<const dispatch::HttpDispatcher> dispatcher;
  // The pairing with the headset runtime: its state (first decided by the start-up restore), the
  // commit mutex and what pairing uses of the other fields.
  std::shared_ptr<runtime_pairing::RuntimePairing> pairing;
  // The one store of the pairing credential, the same object `pairing` saves to and deletes from.
  std::shared_ptr<const runtime_pairing::PairingCredentialStore> credential_store;
  // Never written after the build.
  std::shared_ptr<const std::optional<std::string>> admin_native_token;
  // The active workspace: none until the first successful switch; only the switch writes it.
  std::shared_ptr<MutexSlot<std::optional<workspace::ProjectIdentity>>> workspace;

  // Taken exclusively by a workspace switch (which serialises switches), and shared by a handler
  // from the moment it resolves the active workspace to the end of its save, so that no switch can
  // move the slots or the folder under that save.
  std::shared_ptr<async::AsyncSharedMutex> workspace_gate;
  // The pool that document reads and writes run on.
  std::shared_ptr<async::BlockingPool> blocking;
  // Background work that outlives a request (loops, watchers, jobs); the host's stop cancels it and
  // waits for it within a bound.
  std::shared_ptr<async::TaskGroup> tasks;

 private:
  explicit AppState(events::ChangeFeed changes) : changes(std::move(changes)) {}
};

// Starts the IFX watcher in the state's task group when an IFX path is configured, else nothing.
// Called once at start-up after the state was built, so a start-up that fails starts no watcher.
void spawn_registry_watcher(AppState& state);

// QUILLMERE_ADMIN_NATIVE_TOKEN exactly as set, when it is valid UTF-8 of at least 32 bytes.
std::optional<std::string> read_admin_native_token(const platform::EnvLookup& env);

}  // namespace qm::app_state
