#pragma once
// The host run, the same in the console and in service mode: create the data folder, remove what a
// crash left of our writes, build the state, start the start-up tasks, bind both listeners, build
// both routers, announce, serve until the stop trigger. The first failure ends the run and is
// returned, a part's thrown error included; whatever was built so far is released (listeners close).
//
//   MyStopTrigger stop(...);                        // a StopTrigger: console signal or service stop
//   auto result = co_await run_host({io, blocking_pool, env}, std::move(configs), stop, [] {});

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "expected/expected.hpp"
#include "host/host_config.hpp"
#include "host/process_error.hpp"
#include "host/routers.hpp"
#include "host/state.hpp"
#include "platform/environment.hpp"

namespace boost::asio {
class io_context;
}

namespace qm::async {
class BlockingPool;
}

namespace qm::host {

// The runtime the host runs on: the io_context that carries every handler and task, and the pool
// for blocking work (file writes, scans, child processes).
struct HostRuntime {
  boost::asio::io_context& io;
  async::BlockingPool& blocking;
  platform::EnvLookup env;  // the process environment (tests pass a table)
  // Runs once the service listens, before the ready notice: the process starts its other io threads
  // there, so that start-up does not wait for threads it does not need.
  std::function<void()> listening = {};
};

// What ends serving: the console's stop signal, or the service manager's stop request.
class StopTrigger {
 public:
  virtual ~StopTrigger() = default;
  // Makes the trigger able to fire; called once, right before the listening event, so a stop sent
  // as soon as the service says it listens is never lost. A failure ends the run: a service that
  // cannot be stopped cleanly must not serve.
  virtual std::error_code arm() = 0;
  virtual boost::asio::awaitable<void> wait() = 0;
};

// Performed right after the listening event (service mode reports "running").
using ReadyNotice = std::function<void()>;

// The parts of other subsystems the run builds; the defaults are the production ones.
struct HostParts {
  std::function<boost::asio::awaitable<Expected<HostState, ProcessError>>(std::shared_ptr<const HostConfig>,
                                                                          const HostRuntime&)>
      build_state = build_host_state;
  std::function<void(HostState)> start_tasks = spawn_startup_tasks;
  std::function<std::shared_ptr<const net::Router>(HostState, std::uint16_t)> build_router =
      build_authoring_router;
  std::function<Expected<std::shared_ptr<const net::Router>, asset_server::AssetServerError>(
      asset_server::AssetServerConfig)>
      build_asset_router = build_player_asset_router;
};

boost::asio::awaitable<Expected<void, ProcessError>> run_host(HostRuntime runtime, HostConfigs configs,
                                                              StopTrigger& stop, ReadyNotice ready,
                                                              HostParts parts = {});

}  // namespace qm::host
