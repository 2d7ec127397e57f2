#pragma once
// The seam between the host run and the shared application state. The host builds the state once,
// after the data folder exists and before either listener is bound, then starts the start-up tasks
// with a copy of it.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app_state/app_state.hpp"
#include "expected/expected.hpp"
#include "host/host_config.hpp"
#include "host/process_error.hpp"

namespace qm::host {

// What the host run holds of the application state: the state itself, whose clones go to the
// start-up tasks and the authoring router.
struct HostState {
  app_state::AppState app;
};

struct HostRuntime;  // host/host_run.hpp

// Builds the state from the configuration (file reads go to the runtime's blocking pool, the admin
// token comes from its environment); a stored document that cannot be read stops start-up with the
// state's own error, printed in its debug form.
boost::asio::awaitable<Expected<HostState, ProcessError>> build_host_state(
    std::shared_ptr<const HostConfig> config, const HostRuntime& runtime);

// Starts the start-up tasks in the state's task group; returns at once and cannot fail.
void spawn_startup_tasks(HostState state);

}  // namespace qm::host
