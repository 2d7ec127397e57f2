#include "app_state/app_state.hpp"

#include <boost/asio/this_coro.hpp>

#include "dispatch/runtime_preload.hpp"
#include "persistence/document_io.hpp"
#include "platform/credential_files.hpp"
#include "registry/store.hpp"
#include "registry/watcher/ifx_watcher.hpp"
#include "runtime_pairing/restore.hpp"
#include "text/unicode.hpp"

namespace qm::app_state {
namespace {

// The registry's load reports every failure as its Document case; a join failure is already folded
// into that case, so anything else would be a new case this mapping has not learnt yet.
StartupError registry_startup_error(const registry::IfxLoadError& error) {
  if (const persistence::DocumentError* document = error.document())
    return StartupError(StartupError::Document::Registry, *document);
  return StartupError(StartupError::Document::Registry,
                      persistence::DocumentError(persistence::DocumentError::Join{error.message()}));
}

}  // namespace

std::string StartupError::debug_form() const {
  if (const auto* graph = std::get_if<trigger_graph::TriggerGraphError>(&error_)) return graph->debug_form();
  const auto& document = std::get<persistence::DocumentError>(error_);
  if (document_ == Document::Registry) return "Document(" + document.debug_form() + ")";
  return document.debug_form();
}

std::string StartupError::display() const {
  if (const auto* graph = std::get_if<trigger_graph::TriggerGraphError>(&error_)) return graph->display();
  return std::get<persistence::DocumentError>(error_).display();
}

std::optional<int> StartupError::os_error_code() const {
  const persistence::DocumentError* document = std::get_if<persistence::DocumentError>(&error_);
  if (const auto* graph = std::get_if<trigger_graph::TriggerGraphError>(&error_))
    document = graph->document();
  if (document == nullptr) return std::nullopt;
  if (const auto* io = document->io()) return io->error.value();
  return std::nullopt;
}

std::optional<std::string> read_admin_native_token(const platform::EnvLookup& env) {
  std::optional<std::string> value = env("QUILLMERE_ADMIN_NATIVE_TOKEN");
  if (!value || value->size() < 32 || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

boost::asio::awaitable<Expected<AppState, StartupError>> AppState::build(
    std::shared_ptr<const StateConfig> config, std::shared_ptr<async::BlockingPool> blocking,
    const platform::EnvLookup& env) {
  diagnostics::DiagnosticsLog diagnostics(diagnostics::DiagnosticsLog::kHostCapacity);
  events::ChangeFeed changes = events::create_change_feed(events::ChangeFeed::kCapacity);

  auto mappings = co_await load_mappings_data(*blocking, config->mappings_path);
  if (!mappings) co_return Unexpected(StartupError(StartupError::Document::Mappings, mappings.error()));
  auto scene = co_await persistence::load_scene_document(*blocking, config->scene_path);
  if (!scene) co_return Unexpected(StartupError(StartupError::Document::Scene, scene.error()));
  auto trigger_graph = co_await load_trigger_graph_data(*blocking, config->trigger_graph_path);
  if (!trigger_graph) co_return Unexpected(StartupError(std::move(trigger_graph).error()));
  const std::filesystem::path& registry_path = config->registry_path;
  auto stored_registry = co_await registry::load_registry_document(*blocking, registry_path);
  if (!stored_registry) co_return Unexpected(registry_startup_error(stored_registry.error()));

  AppState state(std::move(changes));
  state.registry = std::make_shared<registry::ActiveRegistry>(std::move(*stored_registry));
  state.config = std::move(config);
  state.diagnostics = std::move(diagnostics);

  state.mapping_slot = std::make_shared<SharedSlot<StoredMappings>>();
  state.mapping_slot->value = std::move(*mappings);
  state.trigger_graph_slot = std::make_shared<SharedSlot<std::optional<StoredTriggerGraph>>>();
  state.trigger_graph_slot->value = std::move(*trigger_graph);
  state.scene_slot = std::make_shared<SharedSlot<SceneSlot>>();
  if (*scene) state.scene_slot->value = SceneSlot{std::move((*scene)->scene), (*scene)->revision};

  // The pairing: a stored credential that cannot be read counts as none, and the restore's
  // requests share one short bound, so neither can stop start-up or hold it for long.
  auto credential_store = std::make_shared<const runtime_pairing::CredentialFileStore>(
      platform::CredentialFiles(state.config->data_dir / "credentials"));
  auto load = [&credential_store] { return credential_store->load(); };
  auto loaded = co_await async::run_blocking(*blocking, load);
  std::optional<runtime_pairing::PairingCredential> stored;
  if (loaded && *loaded) stored = std::move(**loaded);
  runtime_pairing::RuntimePairingServices pairing_services;
  const runtime_pairing::StartupPairingInputs startup_inputs{
      state.config->runtime_url, state.config->runtime_master_headset, pairing_services.client_options,
      pairing_services.deadlines.request};
  runtime_pairing::RuntimePairingState initial_pairing =
      co_await runtime_pairing::restore_pairing_at_startup(stored, startup_inputs);
  pairing_services.store = credential_store;
  pairing_services.blocking = blocking;
  pairing_services.diagnostics = state.diagnostics;
  pairing_services.scene_copy =
      [scene_slot = state.scene_slot]() -> boost::asio::awaitable<std::optional<json::Value>> {
    auto reading = co_await scene_slot->lock.lock_shared();
    co_return scene_slot->value.scene;
  };
  pairing_services.preloader = std::make_shared<const dispatch::RuntimeScenePreloader>(
      dispatch::PreloadOptions{pairing_services.client_options, pairing_services.deadlines.request});
  pairing_services.configured_runtime_url = state.config->runtime_url;
  state.pairing = std::make_shared<runtime_pairing::RuntimePairing>(std::move(initial_pairing),
                                                                    std::move(pairing_services));
  state.credential_store = std::move(credential_store);
  state.button_modes = std::make_shared<input::ButtonModeSlot>();
  state.input = std::make_shared<input::InputRoad>(state.config->rate_limit_per_minute);
  state.dispatcher = std::make_shared<const dispatch::HttpDispatcher>(dispatch::HttpDispatcher{
      state.pairing->services.client_options, state.diagnostics, state.pairing,
      std::make_shared<dispatch::DispatchTrackerSlot>(), state.pairing->services.deadlines.request});

  state.admin_sessions = std::make_shared<http::AdminSessionTable>();
  state.admin_native_token = std::make_shared<const std::optional<std::string>>(read_admin_native_token(env));
  state.workspace = std::make_shared<MutexSlot<std::optional<workspace::ProjectIdentity>>>();
  state.workspace_gate = std::make_shared<async::AsyncSharedMutex>();
  state.blocking = std::move(blocking);
  state.tasks = async::TaskGroup::create(co_await boost::asio::this_coro::executor);
  co_return state;
}

workspace::WorkspaceSlots AppState::workspace_slots() const {
  return workspace::WorkspaceSlots{.data_dir = config->data_dir,
                                   .blocking = blocking,
                                   .gate = workspace_gate,
                                   .active = workspace,
                                   .registry = registry,
                                   .mapping_slot = mapping_slot,
                                   .scene_slot = scene_slot,
                                   .trigger_graph_slot = trigger_graph_slot,
                                   .reset_derived_state = input::button_mode_reset(button_modes),
                                   .changes = changes};
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> AppState::find_admin_session(
    std::string_view session_id) const {
  co_return co_await find_admin_session(session_id, std::chrono::steady_clock::now());
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> AppState::find_admin_session(
    std::string_view session_id, std::chrono::steady_clock::time_point now) const {
  using Found = std::optional<std::pair<std::string, std::string>>;
  std::optional<std::string> csrf_token = co_await admin_sessions->find(session_id, now);
  if (!csrf_token) co_return Found{};
  co_return Found(std::in_place, std::string(session_id), std::move(*csrf_token));
}

void spawn_registry_watcher(AppState& state) {
  if (!state.config->ifx_path) return;
  state.tasks->spawn(registry::run_ifx_watcher_task(
      registry::IfxWatcher{*state.config->ifx_path, state.config->registry_path, state.registry,
                           state.diagnostics, state.changes, state.blocking}));
}

}  // namespace qm::app_state
