#pragma once
// The live admin sessions: id -> CSRF token and expiry on the monotonic clock. Any loopback
// process with an allowed Origin can add one, so the table is capped: when it is full, the session
// that expires first (the oldest, since every session lives the same time) makes room. Expired
// sessions are dropped on every insert and lookup, oldest first, without scanning the rest.
//
//   auto sessions = std::make_shared<http::AdminSessionTable>();
//   co_await sessions->insert(id, csrf, now + kAdminSessionLifetime, now);
//   if (auto csrf = co_await sessions->find(id, now)) ...

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/async_mutex.hpp"
#include "text/text_hash.hpp"

namespace qm::http {

struct AdminSession {
  std::string csrf_token;
  std::chrono::steady_clock::time_point expiry;
};

class AdminSessionTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Far more than any operator opens in half an hour, small enough to hold in well under 2 MB.
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit AdminSessionTable(std::size_t capacity = kDefaultCapacity);
  AdminSessionTable(const AdminSessionTable&) = delete;
  AdminSessionTable& operator=(const AdminSessionTable&) = delete;

  // Drops the sessions expired at `now`, then the CSRF token of the live session `id`, or none.
  boost::asio::awaitable<std::optional<std::string>> find(std::string_view id, TimePoint now);
  // Drops the expired sessions, then whether `id` is live and its CSRF token equals `csrf`
  // (compared over every byte), all under one hold of the lock.
  boost::asio::awaitable<bool> csrf_matches(std::string_view id, std::string_view csrf, TimePoint now);
  // Drops the expired sessions and, when the table is full, the one that expires first; then
  // stores the session under `id`, replacing an entry already there.
  boost::asio::awaitable<void> insert(std::string id, std::string csrf_token, TimePoint expiry,
                                      TimePoint now);
  // Removes `id` if present; nothing else is dropped.
  boost::asio::awaitable<void> erase(std::string_view id);
  // Entries held, expired or not.
  boost::asio::awaitable<std::size_t> size();
  std::size_t capacity() const { return capacity_; }

 private:
  using ExpiryOrder = std::multimap<TimePoint, const std::string*>;
  struct Entry {
    AdminSession session;
    ExpiryOrder::iterator in_order;
  };
  using Sessions = std::unordered_map<std::string, Entry, text::TextHash, std::equal_to<>>;

  void purge_expired(TimePoint now);
  void remove(Sessions::iterator entry);
  Sessions::iterator live(std::string_view id, TimePoint now);

  const std::size_t capacity_;
  async::AsyncMutex lock_;  // guards sessions_ and by_expiry_, held only for the table work
  Sessions sessions_;
  ExpiryOrder by_expiry_;  // one entry per session, pointing at its key in sessions_
};

}  // namespace qm::http
