#pragma once
// Idle keep-alive connections a client may use again, by where they lead. Plain TCP only: the
// store holds bare socket descriptors, which any thread may take up into a socket of its own.
//
//   IdleConnections idle(2);
//   if (auto fd = idle.take(key)) ...use it...   // else connect afresh
//   idle.put(key, fd);                           // only after a whole answer, nothing unread
//
// A connection is given out only while it has been idle for less than `max_idle` and the peer
// has neither closed it nor sent anything unasked; otherwise it is closed. A request that fails
// on a connection taken from here is not sent again: the peer may have carried it out.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qm::net::detail {

class IdleConnections {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Under the idle timeouts common HTTP servers use, so a server seldom closes one we are about
  // to send on.
  static constexpr std::chrono::milliseconds kMaxIdle{4'000};

  explicit IdleConnections(std::size_t capacity, std::chrono::milliseconds max_idle = kMaxIdle,
                           Clock now = &std::chrono::steady_clock::now);
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  ~IdleConnections();  // closes every idle connection

  // The most recently idled live connection to `key`, now the caller's to close or put back.
  std::optional<int> take(const std::string& key);
  // Keeps `fd` for later; past the capacity the longest idle one is closed.
  void put(std::string key, int fd);

  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    int fd;
    std::chrono::steady_clock::time_point since;
  };

  const std::size_t capacity_;
  const std::chrono::milliseconds max_idle_;
  const Clock now_;
  mutable std::mutex mutex_;   // guards entries_
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace qm::net::detail
