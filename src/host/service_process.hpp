#pragma once
// The process from start to exit status: logging, the command line, then either service mode or
// the console host run. Every failure becomes one line on standard error, "Error: " followed by
// the error's debug form, and exit status 1.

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

// The entry: builds the multi-threaded runtime, runs the main body on it and maps its result.
int process_main(int argc, char** argv);

boost::asio::awaitable<Expected<void, ProcessError>> run_service_process(HostRuntime runtime,
                                                                         std::vector<std::string> args);

}  // namespace qm::host
