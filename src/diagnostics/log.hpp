#pragma once
// The in-memory diagnostics log: the most recent operator-facing events (at most `capacity`,
// oldest dropped first), shown by the admin API. Never written to disk or to the console.
//
//   qm::diagnostics::DiagnosticsLog log(500);           // the host's capacity
//   auto copy = log;                                     // shares the same entries
//   copy.append(DiagnosticLevel::warn, "IFX watch read failed", json::Value("permission denied"));
//   json::Value shown = diagnostics_entry_to_value(log.snapshot());
//
// append and snapshot hold a plain mutex only for a constant-time drop-and-append or a copy of at
// most `capacity` entries (no I/O, no waiting inside), so they are safe to call from coroutines.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "text/rfc3339.hpp"

namespace qm::diagnostics {

enum class DiagnosticLevel { info, warn, error };

// "info", "warn" or "error".
std::string_view diagnostic_level_word(DiagnosticLevel level);

struct DiagnosticEntry {
  text::UtcTime at_utc;
  DiagnosticLevel level = DiagnosticLevel::info;
  std::string message;
  std::optional<json::Value> detail;  // absent when the caller gave none (a JSON null is a detail)

  friend bool operator==(const DiagnosticEntry&, const DiagnosticEntry&) = default;
};

class DiagnosticsLog {
 public:
  using Clock = std::function<text::UtcTime()>;

  static constexpr std::size_t kHostCapacity = 500;

  // capacity must be at least 1. The clock is read inside the lock, so queue order and time order
  // agree; tests inject one.
  explicit DiagnosticsLog(std::size_t capacity = kHostCapacity, Clock clock = &text::UtcTime::now);

  void append(DiagnosticLevel level, std::string_view message,
              std::optional<json::Value> detail = std::nullopt) const;

  // Copies of all entries, oldest first.
  std::vector<DiagnosticEntry> snapshot() const;

  std::size_t capacity() const { return capacity_; }

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  std::size_t capacity_;
};

// One JSON array with an object per entry: "atUtc" (RFC 3339, "Z"), "level", "message", and
// "detail" only when the entry has one. Keys come out sorted, as in any free-form object.
json::Value diagnostics_entry_to_value(const std::vector<DiagnosticEntry>& entries);

}  // namespace qm::diagnostics
