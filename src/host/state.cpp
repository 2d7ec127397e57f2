#include "host/state.hpp"

#include "host/host_run.hpp"
#include "runtime_pairing/reconnect_loop.hpp"

namespace qm::host {

boost::asio::awaitable<Expected<HostState, ProcessError>> build_host_state(
    std::shared_ptr<const HostConfig> config, const HostRuntime& runtime) {
  // The pool belongs to the runtime, which stops it only after the io_context has run out; the
  // state shares it without owning it, so the last state handle never tears the pool down.
  std::shared_ptr<async::BlockingPool> blocking(std::shared_ptr<void>(), &runtime.blocking);
  const platform::EnvLookup& env = runtime.env;
  auto state_config = std::make_shared<const app_state::StateConfig>(config->state_config());
  auto built = co_await app_state::AppState::build(std::move(state_config), std::move(blocking), env);
  if (!built) {
    // A document that could not be read carries its errno, which service mode reports.
    co_return Unexpected(ProcessError::wrapped(built.error().debug_form(), built.error().display(),
                                               built.error().os_error_code()));
  }
  co_return HostState{std::move(built).value()};
}

namespace {

// One preload of the stored scene with the pairing that start-up restored, then its console event.
boost::asio::awaitable<void> run_startup_scene_preload_task(
    std::shared_ptr<runtime_pairing::RuntimePairing> pairing) {
  const runtime_pairing::RuntimePairingState copy = co_await pairing->snapshot();
  std::optional<json::Value> scene;
  if (pairing->services.scene_copy) scene = co_await pairing->services.scene_copy();
  if (!pairing->services.preloader) co_return;
  dispatch::log_scene_preload_outcome(co_await pairing->services.preloader->preload(std::move(scene), copy));
}

}  // namespace

void spawn_startup_tasks(HostState state) {
  app_state::spawn_registry_watcher(state.app);
  const app_state::AppState& app = state.app;
  if (!app.tasks || !app.pairing) return;
  app.tasks->spawn(run_startup_scene_preload_task(app.pairing));
  app.tasks->spawn(runtime_pairing::run_pairing_reconnect_task(app.pairing));
}

}  // namespace qm::host
