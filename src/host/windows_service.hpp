#pragma once
// Service mode (--windows-service): the process runs under a service manager that speaks the
// notify protocol (platform/service_control.hpp). It reports starting, runs the same host run as
// the console with the manager's stop request (SIGTERM, or SIGINT) as the stop trigger and a
// "running" report as the ready notice, and reports stopped at the end.
//
// A failed run is reported to the manager (its text and errno), written as the console event
// "Windows service stopped after failure" (target "quillmere_service::windows_service", field
// `error`), and ends the process with status 1 without an "Error: " line.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "expected/expected.hpp"
#include "host/host_run.hpp"
#include "host/process_error.hpp"
#include "platform/environment.hpp"

namespace boost::asio {
class io_context;
}

namespace qm::host {

// Without NOTIFY_SOCKET (started from a console) it fails at once with the operating-system
// error ENOTCONN and contacts nothing. `args` is the process's own command line, parsed again
// here as the service's own start.
boost::asio::awaitable<Expected<void, ProcessError>> run_windows_service_dispatcher(
    HostRuntime runtime, std::vector<std::string> args, platform::EnvLookup env);

}  // namespace qm::host
