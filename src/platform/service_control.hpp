#pragma once
// The service manager's side of service mode: status reports over the notify datagram socket
// named by NOTIFY_SOCKET (a file-system path, or an abstract name written with a leading '@').
//
//   auto link = platform::ServiceManagerLink::from_environment(env);
//   if (!link) return link.error();                  // not started by a service manager
//   link->report({platform::ServiceState::start_pending});
//   ...
//   link->report({platform::ServiceState::running});
//
// What each state sends:
//   start_pending -> STATUS=starting, EXTEND_TIMEOUT_USEC from the wait hint
//   running       -> READY=1
//   stop_pending  -> STOPPING=1
//   stopped       -> STATUS=<failure text> and ERRNO=<code> when the run failed; STATUS=stopped otherwise

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "expected/expected.hpp"
#include "platform/environment.hpp"

namespace qm::platform {

enum class ServiceState { start_pending, running, stop_pending, stopped };

struct ServiceStatus {
  ServiceState state = ServiceState::start_pending;
  // For stopped: why the run ended, when it failed.
  std::optional<std::string> failure_text;
  std::optional<int> failure_errno;
  std::chrono::milliseconds wait_hint{20'000};

  static ServiceStatus of(ServiceState state) {
    ServiceStatus status;
    status.state = state;
    return status;
  }
};

// The datagram text for a status; line breaks inside the failure text become spaces, because each
// line of a datagram is one assignment.
std::string notify_message(const ServiceStatus& status);

class ServiceManagerLink {
 public:
  // Fails with ENOTCONN when NOTIFY_SOCKET is unset or empty: the process was started from a
  // console rather than by a service manager.
  static Expected<ServiceManagerLink, std::error_code> from_environment(const EnvLookup& env);

  std::error_code report(const ServiceStatus& status) const;

  const std::string& socket_name() const { return socket_name_; }

 private:
  explicit ServiceManagerLink(std::string socket_name) : socket_name_(std::move(socket_name)) {}
  std::string socket_name_;
};

}  // namespace qm::platform
