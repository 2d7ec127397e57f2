#pragma once
// The side documents of a workspace (the autosave and the template customisations): free JSON data
// in the revisioned envelope, overwritten whole, the revision carried on from the stored document.
//
//   auto locks = std::make_shared<DocumentPathLocks>();       // one table for every writer
//   auto revision = co_await overwrite_value_document(pool, *locks, path, kAutosaveKind, data);
//   if (!revision) co_return failed(revision.error().display());
//
// Every writer of one path goes through one table: its load and save run under that path's lock,
// so two overlapping writes never both read revision n and both write n + 1.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "async/async_mutex.hpp"
#include "async/blocking_pool.hpp"
#include "json/value.hpp"
#include "persistence/document_error.hpp"

namespace qm::templates {

// One awaitable mutex per document path, made on first use and dropped when its last holder or
// waiter leaves, so the table holds only paths being written right now.
class DocumentPathLocks {
  struct Table;
  struct Entry;

 public:
  // Holds one path's lock until destroyed.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() = default;

   private:
    friend class DocumentPathLocks;
    struct Reference {
      std::shared_ptr<Table> table;
      std::shared_ptr<Entry> entry;
      std::string key;
      Reference(std::shared_ptr<Table> table, std::shared_ptr<Entry> entry, std::string key);
      Reference(Reference&&) noexcept = default;
      Reference& operator=(Reference&&) = delete;
      ~Reference();
    };
    Guard(Reference reference, async::AsyncMutex::Guard held)
        : reference_(std::move(reference)), held_(std::move(held)) {}
    // Declared first, destroyed last: the mutex is released before the entry may be dropped.
    Reference reference_;
    async::AsyncMutex::Guard held_;
  };

  DocumentPathLocks();

  boost::asio::awaitable<Guard> lock(const std::filesystem::path& path);

  // Paths that have a holder or a waiter now.
  std::size_t size() const;

 private:
  std::shared_ptr<Table> table_;
};

// Loads the document at `path` expecting `kind` (a missing file is revision 0), then saves `data`
// as the next revision (missing folders created, atomic replace); answers the revision stored. A
// stored file that does not load (I/O, JSON, kind or checksum) is answered as its error and left
// untouched. Runs under the path's lock in `locks`.
boost::asio::awaitable<persistence::DocumentResult<std::uint64_t>> overwrite_value_document(
    async::BlockingPool& pool, DocumentPathLocks& locks, std::filesystem::path path, std::string_view kind,
    const json::Value& data);

}  // namespace qm::templates
