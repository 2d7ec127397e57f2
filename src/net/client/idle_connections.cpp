#include "net/client/idle_connections.hpp"

#include <poll.h>
#include <unistd.h>

#include <vector>

namespace qm::net::detail {
namespace {

// A connection the peer has closed, reset or written to unasked cannot carry another request.
bool still_quiet(int fd) {
  pollfd probe{fd, POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&probe, 1, 0);
  return ready == 0;
}

}  // namespace

IdleConnections::IdleConnections(std::size_t capacity, std::chrono::milliseconds max_idle, Clock now)
    : capacity_(capacity), max_idle_(max_idle), now_(std::move(now)) {}

IdleConnections::~IdleConnections() {
  for (const Entry& entry : entries_) ::close(entry.fd);
}

std::optional<int> IdleConnections::take(const std::string& key) {
  std::vector<int> stale;
  std::optional<int> found;
  {
    std::lock_guard hold(mutex_);
    const auto now = now_();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->since >= max_idle_) {
        stale.push_back(it->fd);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t i = entries_.size(); i-- > 0 && !found;) {
      if (entries_[i].key != key) continue;
      const int fd = entries_[i].fd;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      if (still_quiet(fd)) {
        found = fd;
      } else {
        stale.push_back(fd);
      }
    }
  }
  for (int fd : stale) ::close(fd);
  return found;
}

void IdleConnections::put(std::string key, int fd) {
  std::optional<int> evicted;
  {
    std::lock_guard hold(mutex_);
    if (capacity_ == 0) {
      evicted = fd;
    } else {
      if (entries_.size() >= capacity_) {
        evicted = entries_.front().fd;
        entries_.pop_front();
      }
      entries_.push_back({std::move(key), fd, now_()});
    }
  }
  if (evicted) ::close(*evicted);
}

std::size_t IdleConnections::size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace qm::net::detail
