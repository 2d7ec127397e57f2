#include "host/host_run.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "async/blocking_pool.hpp"
#include "host/crash_leftovers.hpp"
#include "host/data_folder.hpp"
#include "host/serve.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace qm::host {

namespace asio = boost::asio;

namespace {

// How long a stop waits for the background tasks to end after cancelling them.
constexpr std::chrono::seconds kTaskStopBound{5};

// A part that can only refuse by throwing (the model library's state, say) ends the run like any
// other failure, with its own text on the error line, instead of aborting the process.
ProcessError thrown_error(const std::exception& error) {
  return ProcessError::wrapped(error.what(), error.what());
}

// Binds both listeners, builds both routers, announces and serves until the stop trigger.
asio::awaitable<Expected<void, ProcessError>> bind_and_serve(asio::io_context& io,
                                                             ListenAddress authoring_addr,
                                                             ListenAddress asset_addr,
                                                             asset_server::AssetServerConfig assets,
                                                             HostState state, StopTrigger& stop,
                                                             ReadyNotice& ready, HostParts& parts) {
  auto authoring = net::Listener::bind(io, authoring_addr.ip, authoring_addr.port);
  if (!authoring) co_return Unexpected(ProcessError::os(authoring.error));
  auto asset = net::Listener::bind(io, asset_addr.ip, asset_addr.port);
  if (!asset) co_return Unexpected(ProcessError::os(asset.error));

  auto authoring_router = parts.build_router(std::move(state), authoring.listener->local_port());
  auto asset_router = parts.build_asset_router(std::move(assets));
  // The scan's error ends start-up with its display text.
  if (!asset_router) co_return Unexpected(ProcessError::text(asset_router.error().display()));

  if (auto error = stop.arm()) co_return Unexpected(ProcessError::os(error));
  // With port 0 the system picks the port: the log names the one bound, which a user can reach.
  log_service_listening(ListenAddress{authoring_addr.ip, authoring.listener->local_port()},
                        ListenAddress{asset_addr.ip, asset.listener->local_port()});
  if (ready) ready();

  co_return co_await serve_until_stopped(io, std::move(authoring.listener), std::move(authoring_router),
                                         std::move(asset.listener), std::move(asset_router).value(), stop);
}

asio::awaitable<Expected<void, ProcessError>> run_host_steps(HostRuntime runtime, HostConfigs configs,
                                                             StopTrigger& stop, ReadyNotice ready,
                                                             HostParts parts) {
  asio::io_context& io = runtime.io;
  // A named work object: g++ 12 destroys a temporary lambda argument of a co_await twice.
  const std::filesystem::path& data_dir = configs.host.data_dir;
  auto create = [&data_dir] { return create_data_folder(data_dir); };
  auto created = co_await async::run_blocking(runtime.blocking, create);
  if (!created) co_return Unexpected(ProcessError::other("background task failed"));
  if (*created) co_return Unexpected(ProcessError::os(*created));
  // Before the sweep: another service's saves in progress are not leftovers of ours.
  auto take_lock = [&data_dir] { return DataFolderLock::take(data_dir); };
  auto lock = co_await async::run_blocking(runtime.blocking, take_lock);
  if (!lock) co_return Unexpected(ProcessError::other("background task failed"));
  if (!*lock) {
    if (lock->error().in_use) {
      co_return Unexpected(ProcessError::other("data folder " + data_dir.string() +
                                               " is in use by another Quillmere service"));
    }
    co_return Unexpected(ProcessError::os(lock->error().os));
  }
  lock->value().keep_until_exit();
  // Before anything that writes runs: later, an autosave may be writing beside any of them.
  const std::optional<std::filesystem::path>& ifx_path = configs.host.ifx_path;
  auto sweep = [&data_dir, &ifx_path] { remove_crash_leftovers(data_dir, ifx_path); };
  co_await async::run_blocking(runtime.blocking, sweep);

  const ListenAddress authoring_addr = configs.host.authoring_addr;
  const ListenAddress asset_addr = configs.host.asset_addr;

  auto config = std::make_shared<const HostConfig>(std::move(configs.host));
  auto state = co_await parts.build_state(std::move(config), runtime);
  if (!state) co_return Unexpected(std::move(state).error());
  std::shared_ptr<async::TaskGroup> tasks = state->app.tasks;

  ReadyNotice listening = [&runtime, &ready] {
    if (runtime.listening) runtime.listening();
    if (ready) ready();
  };
  Expected<void, ProcessError> served;
  try {
    parts.start_tasks(state.value());
    served = co_await bind_and_serve(io, authoring_addr, asset_addr, std::move(configs.assets),
                                     std::move(state).value(), stop, listening, parts);
  } catch (const std::exception& error) {
    served = Unexpected(thrown_error(error));
  }
  // Whatever ended serving, nothing started in the background runs on into a stopped service.
  if (tasks) co_await tasks->stop(kTaskStopBound);
  co_return served;
}

}  // namespace

asio::awaitable<Expected<void, ProcessError>> run_host(HostRuntime runtime, HostConfigs configs,
                                                       StopTrigger& stop, ReadyNotice ready,
                                                       HostParts parts) {
  try {
    co_return co_await run_host_steps(runtime, std::move(configs), stop, std::move(ready), std::move(parts));
  } catch (const std::exception& error) {
    co_return Unexpected(thrown_error(error));
  }
}

}  // namespace qm::host
