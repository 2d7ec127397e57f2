#pragma once
// The console's stop request: SIGINT (Ctrl-C) and SIGTERM, which is how a Linux console or
// process manager asks a foreground program to stop.
//
//   platform::ConsoleStopSignal stop(io);
//   if (auto error = stop.install()) return error;   // refuse to serve without a way to stop
//   co_await stop.wait();                            // the first SIGINT or SIGTERM
//
// A signal that arrives after install() and before wait() is kept and ends the next wait().

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace qm::platform {

class ConsoleStopSignal {
 public:
  explicit ConsoleStopSignal(boost::asio::io_context& io);
  ~ConsoleStopSignal();
  ConsoleStopSignal(const ConsoleStopSignal&) = delete;
  ConsoleStopSignal& operator=(const ConsoleStopSignal&) = delete;

  // Takes over SIGINT and SIGTERM; until then they keep their default action.
  std::error_code install();
  // Completes on the first signal; the number of the signal received.
  boost::asio::awaitable<int> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
