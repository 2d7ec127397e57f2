#include "platform/console_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace qm::platform {

struct ConsoleStopSignal::Impl {
  explicit Impl(boost::asio::io_context& io) : signals(io) {}
  boost::asio::signal_set signals;
};

ConsoleStopSignal::ConsoleStopSignal(boost::asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
ConsoleStopSignal::~ConsoleStopSignal() = default;

std::error_code ConsoleStopSignal::install() {
  boost::system::error_code error;
  impl_->signals.add(SIGINT, error);
  if (!error) impl_->signals.add(SIGTERM, error);
  if (error) {
    boost::system::error_code ignored;
    impl_->signals.clear(ignored);
  }
  return error;
}

boost::asio::awaitable<int> ConsoleStopSignal::wait() {
  auto [error, number] =
      co_await impl_->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error ? 0 : number;
}

}  // namespace qm::platform
