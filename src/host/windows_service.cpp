#include "host/windows_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <optional>

#include "diagnostics/console_log.hpp"
#include "host/command_line.hpp"
#include "host/host_config.hpp"
#include "host/host_run.hpp"
#include "platform/service_control.hpp"

namespace qm::host {
namespace {

namespace asio = boost::asio;
using platform::ServiceState;
using platform::ServiceStatus;

// Set once by the control handler; the host run's stop trigger waits on it. A stop that comes
// while the host is still starting is kept, so the run stops as soon as it serves.
using StopLatch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class ServiceStopTrigger final : public StopTrigger {
 public:
  explicit ServiceStopTrigger(std::shared_ptr<StopLatch> latch) : latch_(std::move(latch)) {}
  // The control handler is installed when the service starts, before the host run.
  std::error_code arm() override { return {}; }
  asio::awaitable<void> wait() override {
    co_await latch_->async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::shared_ptr<StopLatch> latch_;
};

// The control handler: each stop request (SIGTERM, or SIGINT) reports stop pending and sets the
// stop latch. It ends when the signal set goes away with the service.
asio::awaitable<void> handle_stop_controls(std::shared_ptr<asio::signal_set> signals,
                                           platform::ServiceManagerLink link,
                                           std::shared_ptr<StopLatch> latch) {
  while (true) {
    auto [error, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    (void)link.report(ServiceStatus::of(ServiceState::stop_pending));  // best effort
    latch->try_send(boost::system::error_code{});
  }
}

void log_service_failure(const ProcessError& failure) {
  diagnostics::log_event(diagnostics::LogLevel::error, "quillmere_service::windows_service",
                         "Windows service stopped after failure",
                         {diagnostics::LogField::text("error", failure.display())});
}

// Returns the failure that ended the service, if any.
asio::awaitable<std::optional<ProcessError>> service_main(HostRuntime runtime,
                                                          const platform::ServiceManagerLink& link,
                                                          const std::vector<std::string>& args,
                                                          const platform::EnvLookup& env) {
  asio::io_context& io = runtime.io;
  auto latch = std::make_shared<StopLatch>(io, 1);
  auto signals = std::make_shared<asio::signal_set>(io);
  boost::system::error_code install_error;
  signals->add(SIGTERM, install_error);
  if (!install_error) signals->add(SIGINT, install_error);
  // Without a control handler there is nobody to report to: no stopped report either.
  if (install_error) co_return ProcessError::os(install_error);
  asio::co_spawn(io, handle_stop_controls(signals, link, latch), asio::detached);

  std::optional<ProcessError> failure;
  if (auto error = link.report(ServiceStatus::of(ServiceState::start_pending))) {
    failure = ProcessError::os(error);
  } else if (auto parsed = parse_command_line(args); !parsed) {
    failure = ProcessError::other(std::move(parsed).error());
  } else if (auto configs = HostConfig::from_service_args(std::move(parsed).value(), env); !configs) {
    failure = to_process_error(configs.error());
  } else {
    ServiceStopTrigger stop(latch);
    ReadyNotice report_running = [&link] {
      (void)link.report(ServiceStatus::of(ServiceState::running));  // best effort
    };
    HostParts parts;
    auto run = co_await run_host(runtime, std::move(configs).value(), stop, std::move(report_running),
                                 std::move(parts));
    if (!run) failure = std::move(run).error();
  }

  auto stopped = ServiceStatus::of(ServiceState::stopped);
  if (failure) {
    stopped.failure_text = failure->display();
    stopped.failure_errno = failure->os_code();
  }
  if (auto error = link.report(stopped)) failure = ProcessError::os(error);

  signals->cancel();
  co_return failure;
}

}  // namespace

asio::awaitable<Expected<void, ProcessError>> run_windows_service_dispatcher(HostRuntime runtime,
                                                                             std::vector<std::string> args,
                                                                             platform::EnvLookup env) {
  auto link = platform::ServiceManagerLink::from_environment(env);
  if (!link) co_return Unexpected(ProcessError::os(link.error()));
  auto failure = co_await service_main(runtime, *link, args, env);
  if (!failure) co_return Expected<void, ProcessError>{};
  log_service_failure(*failure);
  co_return Unexpected(failure->reported());
}

}  // namespace qm::host
