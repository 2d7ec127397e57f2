#include "net/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace qm::net {

using Clock = std::chrono::steady_clock;

void Connection::expires_after(Clock::duration d) {
  deadline_ = Clock::now() + d;
  // A pending wait that ends before the deadline re-checks and re-arms when it fires.
  if (watchdog_expiry_ && *watchdog_expiry_ <= deadline_) return;
  arm(deadline_);
}

void Connection::expires_by(Clock::time_point at) {
  if (at >= deadline_) return;
  deadline_ = at;
  if (watchdog_expiry_ && *watchdog_expiry_ <= deadline_) return;
  arm(deadline_);
}

void Connection::arm(Clock::time_point at) {
  watchdog_expiry_ = at;
  // Moving the expiry cancels the earlier wait; its handler sees operation_aborted.
  watchdog.expires_at(at);
  watchdog.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_watchdog();
  });
}

void Connection::on_watchdog() {
  // May also run for a wait that expired just as it was re-armed: it decides from the clock alone.
  watchdog_expiry_.reset();
  if (deadline_ == Clock::time_point::max()) return;  // the next wait arms again
  if (Clock::now() < deadline_) {
    arm(deadline_);
    return;
  }
  timed_out_ = true;
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  std::lock_guard lock(descriptor_mutex_);
  socket.close(ec);
}

void Connection::close() {
  deadline_ = Clock::time_point::max();
  watchdog.cancel();
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  std::lock_guard lock(descriptor_mutex_);
  socket.close(ec);
}

std::optional<std::uint64_t> Connection::unacknowledged_bytes() {
  std::lock_guard lock(descriptor_mutex_);
  if (!socket.is_open()) return std::nullopt;
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace qm::net
