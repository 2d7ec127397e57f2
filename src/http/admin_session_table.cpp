#include "http/admin_session_table.hpp"

#include <algorithm>
#include <utility>

#include "http/admin_credentials.hpp"

namespace qm::http {

AdminSessionTable::AdminSessionTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void AdminSessionTable::remove(Sessions::iterator entry) {
  by_expiry_.erase(entry->second.in_order);
  sessions_.erase(entry);
}

void AdminSessionTable::purge_expired(TimePoint now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now)
    remove(sessions_.find(*by_expiry_.begin()->second));
}

AdminSessionTable::Sessions::iterator AdminSessionTable::live(std::string_view id, TimePoint now) {
  purge_expired(now);
  return sessions_.find(id);
}

boost::asio::awaitable<std::optional<std::string>> AdminSessionTable::find(std::string_view id,
                                                                           TimePoint now) {
  auto guard = co_await lock_.lock();
  const auto found = live(id, now);
  if (found == sessions_.end()) co_return std::nullopt;
  co_return found->second.session.csrf_token;
}

boost::asio::awaitable<bool> AdminSessionTable::csrf_matches(std::string_view id, std::string_view csrf,
                                                             TimePoint now) {
  auto guard = co_await lock_.lock();
  const auto found = live(id, now);
  co_return found != sessions_.end() && constant_time_equals(found->second.session.csrf_token, csrf);
}

boost::asio::awaitable<void> AdminSessionTable::insert(std::string id, std::string csrf_token,
                                                       TimePoint expiry, TimePoint now) {
  auto guard = co_await lock_.lock();
  purge_expired(now);
  if (const auto existing = sessions_.find(id); existing != sessions_.end()) remove(existing);
  if (sessions_.size() >= capacity_) remove(sessions_.find(*by_expiry_.begin()->second));
  Entry fresh;
  fresh.session.csrf_token = std::move(csrf_token);
  fresh.session.expiry = expiry;
  const auto placed = sessions_.emplace(std::move(id), std::move(fresh)).first;
  placed->second.in_order = by_expiry_.emplace(expiry, &placed->first);
}

boost::asio::awaitable<void> AdminSessionTable::erase(std::string_view id) {
  auto guard = co_await lock_.lock();
  if (const auto found = sessions_.find(id); found != sessions_.end()) remove(found);
}

boost::asio::awaitable<std::size_t> AdminSessionTable::size() {
  auto guard = co_await lock_.lock();
  co_return sessions_.size();
}

}  // namespace qm::http
