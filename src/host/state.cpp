#include "host/state.hpp"

#include "host/host_run.hpp"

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

void spawn_startup_tasks(HostState) {}

}  // namespace qm::host
