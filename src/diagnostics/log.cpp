#include "diagnostics/log.hpp"

#include <mutex>
#include <stdexcept>

namespace qm::diagnostics {

// A ring of `capacity` slots reserved up front: appends never reallocate and dropping the oldest
// entry is constant time. Slots are built as entries arrive, so an idle log costs no start-up work
// and no resident pages.
struct DiagnosticsLog::Store {
  std::mutex mutex;  // guards everything below
  std::vector<DiagnosticEntry> ring;
  std::size_t oldest = 0;
  std::size_t count = 0;
  Clock clock;
};

std::string_view diagnostic_level_word(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::info:
      return "info";
    case DiagnosticLevel::warn:
      return "warn";
    case DiagnosticLevel::error:
      return "error";
  }
  return "info";
}

DiagnosticsLog::DiagnosticsLog(std::size_t capacity, Clock clock)
    : store_(std::make_shared<Store>()), capacity_(capacity) {
  if (capacity == 0) throw std::invalid_argument("diagnostics log capacity must be at least 1");
  store_->ring.reserve(capacity);
  store_->clock = std::move(clock);
}

void DiagnosticsLog::append(DiagnosticLevel level, std::string_view message,
                            std::optional<json::Value> detail) const {
  DiagnosticEntry entry{{}, level, std::string(message), std::move(detail)};
  std::lock_guard lock(store_->mutex);
  entry.at_utc = store_->clock();
  if (store_->count == capacity_) {
    store_->ring[store_->oldest] = std::move(entry);
    store_->oldest = (store_->oldest + 1) % capacity_;
  } else {
    // Until the ring is first full, the oldest entry is the first slot and the next one is new.
    store_->ring.push_back(std::move(entry));
    ++store_->count;
  }
}

std::vector<DiagnosticEntry> DiagnosticsLog::snapshot() const {
  std::lock_guard lock(store_->mutex);
  std::vector<DiagnosticEntry> entries;
  entries.reserve(store_->count);
  for (std::size_t i = 0; i < store_->count; ++i) {
    entries.push_back(store_->ring[(store_->oldest + i) % capacity_]);
  }
  return entries;
}

json::Value diagnostics_entry_to_value(const std::vector<DiagnosticEntry>& entries) {
  json::Array array;
  array.reserve(entries.size());
  for (const auto& entry : entries) {
    json::Object object;
    object.insert_or_assign("atUtc", text::format_rfc3339(entry.at_utc));
    object.insert_or_assign("level", diagnostic_level_word(entry.level));
    object.insert_or_assign("message", entry.message);
    if (entry.detail) object.insert_or_assign("detail", *entry.detail);
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace qm::diagnostics
