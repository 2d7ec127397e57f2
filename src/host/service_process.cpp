#include "host/service_process.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "async/blocking_pool.hpp"
#include "diagnostics/console_log.hpp"
#include "host/command_line.hpp"
#include "host/host_config.hpp"
#include "host/host_run.hpp"
#include "host/windows_service.hpp"
#include "net/process_limits.hpp"
#include "platform/child_processes.hpp"
#include "platform/console_stop.hpp"
#include "platform/cpus.hpp"

namespace qm::host {
namespace {

namespace asio = boost::asio;

class ConsoleStopTrigger final : public StopTrigger {
 public:
  explicit ConsoleStopTrigger(asio::io_context& io) : signal_(io) {}
  std::error_code arm() override { return signal_.install(); }
  asio::awaitable<void> wait() override { co_await signal_.wait(); }

 private:
  platform::ConsoleStopSignal signal_;
};

}  // namespace

asio::awaitable<Expected<void, ProcessError>> run_service_process(HostRuntime runtime,
                                                                  std::vector<std::string> args) {
  const platform::EnvLookup& env = runtime.env;
  // Parsed and checked in both modes before the mode is chosen, so a bad command line given with
  // the service flag never reaches the service manager.
  auto parsed = parse_command_line(args);
  if (!parsed) co_return Unexpected(ProcessError::other(std::move(parsed).error()));
  if (parsed->windows_service) {
    co_return co_await run_windows_service_dispatcher(runtime, std::move(args), env);
  }
  auto configs = HostConfig::from_service_args(std::move(parsed).value(), env);
  if (!configs) co_return Unexpected(to_process_error(configs.error()));
  ConsoleStopTrigger stop(runtime.io);
  ReadyNotice nothing_to_notify;
  HostParts parts;
  co_return co_await run_host(runtime, std::move(configs).value(), stop, std::move(nothing_to_notify),
                              std::move(parts));
}

int process_main(int argc, char** argv) {
  const platform::EnvLookup env = platform::process_environment;
  if (!diagnostics::install_console_log(env)) {
    std::fputs("Unable to install global subscriber: a console log is already installed\n", stderr);
    return 101;
  }

  // Before any child exists: a run's descendants that leave their group must still come back to
  // this process to be ended, so a service that cannot collect them does not start.
  if (auto error = platform::become_child_subreaper()) {
    const std::string line = "Error: " + ProcessError::os(error).debug_form() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }

  // Before any socket exists: a reset download must not end the process, and every connection
  // and file sent needs a descriptor.
  net::ignore_broken_pipe_signal();
  net::raise_open_file_limit();

  std::vector<std::string> args(argv, argv + argc);
  // The blocking pool is declared after the io_context so that it goes first: running blocking
  // work finishes, queued work is dropped.
  std::optional<asio::io_context> runtime_context;
  std::optional<async::BlockingPool> blocking_pool;
  try {
    runtime_context.emplace();
    blocking_pool.emplace(std::max(4u, platform::available_cpus()));
  } catch (const std::exception& error) {
    const std::string line = std::string("Failed building the Runtime: ") + error.what() + "\n";
    std::fputs(line.c_str(), stderr);
    return 101;
  }
  asio::io_context& io = *runtime_context;
  async::BlockingPool& blocking = *blocking_pool;
  // One worker per CPU the process may use: more only queue on the same CPUs and wake each other.
  // Start-up runs on this thread alone; the others join once the service listens. Only this thread
  // runs handlers until then, so the list is filled before anything else reads it.
  std::vector<std::thread> threads;
  auto start_workers = [&io, &threads] {
    const unsigned workers = platform::available_cpus();
    try {
      while (threads.size() + 1 < workers) threads.emplace_back([&io] { io.run(); });
    } catch (const std::system_error&) {
      // Serving on the threads that did start is slower, not wrong.
    }
  };
  std::optional<Expected<void, ProcessError>> result;
  std::exception_ptr crashed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        HostRuntime runtime{io, blocking, env, start_workers};
        result.emplace(co_await run_service_process(runtime, std::move(args)));
      },
      [&](std::exception_ptr error) {
        crashed = error;
        // Pending tasks (connections, start-up tasks) are dropped with the runtime, not awaited.
        io.stop();
      });

  io.run();
  for (auto& thread : threads) thread.join();
  blocking.stop();

  if (crashed) std::rethrow_exception(crashed);  // a bug: let it show as one
  if (result && result->has_value()) return 0;
  if (result && result->error().already_reported()) return 1;
  const std::string line =
      "Error: " + (result ? result->error().debug_form() : std::string("stopped")) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace qm::host
