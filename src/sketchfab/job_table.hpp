#pragma once
// The job records of one kind of model-library job and their cancel flags, each map behind its own
// awaitable read-write lock. The protocol keeps every step to one lock at a time (no lock order
// exists, so none can deadlock), holds a lock only for a lookup, insertion or copy, and never
// hands out a reference into a map.
//
//   auto flag = co_await jobs.start(id, new_import_job(id, uid));   // record, then flag
//   spawn(run(id, flag));                                            // the task reads *flag
//   ...
//   co_await jobs.finish(id, final_record);                          // record, then flag removed
//
// Invariants: a record is created by start() before its task exists and is never removed; it
// changes only through cancel() and finish(). A flag lives from start() to finish() and, once set,
// is never cleared. Identifiers match by exact text.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "async/async_shared_mutex.hpp"

namespace qm::sketchfab {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

template <class Record>
class JobTable {
 public:
  // Stores the queued record under `id`, then its clear cancel flag, which it returns.
  boost::asio::awaitable<CancelFlag> start(std::string id, Record queued) {
    {
      auto writing = co_await jobs_lock_.lock();
      jobs_.insert_or_assign(id, std::move(queued));
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
      auto writing = co_await flags_lock_.lock();
      flags_.insert_or_assign(std::move(id), flag);
    }
    co_return flag;
  }

  // A copy of the record, or none for an unknown identifier.
  boost::asio::awaitable<std::optional<Record>> find(std::string_view id) const {
    auto reading = co_await jobs_lock_.lock_shared();
    const auto found = jobs_.find(std::string(id));
    if (found == jobs_.end()) co_return std::nullopt;
    co_return found->second;
  }

  // Sets the job's flag while its task runs, then lets `mark_cancelled(record)` change the record
  // (it leaves a final record alone); a copy of the record afterwards, or none when unknown.
  template <class MarkCancelled>
  boost::asio::awaitable<std::optional<Record>> cancel(std::string_view id, MarkCancelled mark_cancelled) {
    const std::string key(id);
    {
      auto reading = co_await flags_lock_.lock_shared();
      if (const auto flag = flags_.find(key); flag != flags_.end()) flag->second->store(true);
    }
    auto writing = co_await jobs_lock_.lock();
    const auto found = jobs_.find(key);
    if (found == jobs_.end()) co_return std::nullopt;
    mark_cancelled(found->second);
    co_return found->second;
  }

  // The task's end: its final record replaces what is stored, then its flag goes.
  boost::asio::awaitable<void> finish(const std::string& id, Record final_record) {
    {
      auto writing = co_await jobs_lock_.lock();
      jobs_.insert_or_assign(id, std::move(final_record));
    }
    auto writing = co_await flags_lock_.lock();
    flags_.erase(id);
  }

  // Whether the job's task still holds a flag (it has not finished).
  boost::asio::awaitable<bool> has_cancel_flag(std::string_view id) const {
    auto reading = co_await flags_lock_.lock_shared();
    co_return flags_.contains(std::string(id));
  }

 private:
  // Guards jobs_; held only for a lookup, an insertion or a copy.
  mutable async::AsyncSharedMutex jobs_lock_;
  std::unordered_map<std::string, Record> jobs_;
  // Guards flags_; never held together with jobs_lock_.
  mutable async::AsyncSharedMutex flags_lock_;
  std::unordered_map<std::string, CancelFlag> flags_;
};

}  // namespace qm::sketchfab
