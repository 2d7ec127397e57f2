#include "templates/value_document.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "persistence/document_io.hpp"

namespace qm::templates {

struct DocumentPathLocks::Entry {
  async::AsyncMutex mutex;
  std::size_t users = 0;  // holders and waiters; guarded by Table::mutex
};

struct DocumentPathLocks::Table {
  std::mutex mutex;  // guards `entries` and every entry's `users`
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
};

DocumentPathLocks::Guard::Reference::Reference(std::shared_ptr<Table> table, std::shared_ptr<Entry> entry,
                                               std::string key)
    : table(std::move(table)), entry(std::move(entry)), key(std::move(key)) {}

DocumentPathLocks::Guard::Reference::~Reference() {
  if (!table) return;  // moved from
  std::lock_guard<std::mutex> hold(table->mutex);
  if (--entry->users == 0) table->entries.erase(key);
}

DocumentPathLocks::DocumentPathLocks() : table_(std::make_shared<Table>()) {}

boost::asio::awaitable<DocumentPathLocks::Guard> DocumentPathLocks::lock(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().native();
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> hold(table_->mutex);
    std::shared_ptr<Entry>& slot = table_->entries[key];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry = slot;
  }
  // Counted from here, so a wait that is abandoned still gives its place back.
  Guard::Reference reference(table_, entry, std::move(key));
  async::AsyncMutex::Guard held = co_await entry->mutex.lock();
  co_return Guard(std::move(reference), std::move(held));
}

std::size_t DocumentPathLocks::size() const {
  std::lock_guard<std::mutex> hold(table_->mutex);
  return table_->entries.size();
}

boost::asio::awaitable<persistence::DocumentResult<std::uint64_t>> overwrite_value_document(
    async::BlockingPool& pool, DocumentPathLocks& locks, std::filesystem::path path, std::string_view kind,
    const json::Value& data) {
  using Result = persistence::DocumentResult<std::uint64_t>;
  auto writing = co_await locks.lock(path);
  auto stored = co_await persistence::load_document<json::Value>(pool, path, std::string(kind));
  if (!stored) co_return Result(Unexpected(std::move(stored.error())));
  const std::uint64_t current = *stored ? (*stored)->revision : 0;
  auto saved = persistence::join_outcome(co_await async::run_blocking(
      pool, [&] { return persistence::save_envelope_blocking(path, kind, current, data); }));
  if (!saved) co_return Result(Unexpected(std::move(saved.error())));
  co_return Result(saved->revision);
}

}  // namespace qm::templates
