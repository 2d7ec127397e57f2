#include "host/state.hpp"

namespace qm::host {

boost::asio::awaitable<Expected<HostState, ProcessError>> build_host_state(
    std::shared_ptr<const HostConfig> config, const HostRuntime&) {
  co_return HostState{std::move(config)};
}

void spawn_startup_tasks(HostState) {}

}  // namespace qm::host
