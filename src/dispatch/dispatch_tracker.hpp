#pragma once
// What became of each command sent to the headset runtime: recorded as pending just before it is
// posted, then acknowledged, observed or failed by the runtime's reports, or timed out by a summary
// made after its 5-second deadline. In memory only; at most 512 records.
//
//   auto holding = co_await slot->lock.lock();            // DispatchTrackerSlot, http_dispatcher.hpp
//   slot->tracker.record_pending_dispatch(id, revision, sequence, object_id, action_kind);
//   auto applied = slot->tracker.apply_runtime_ack(std::move(report));   // RuntimeReportError
//   json::Value view = slot->tracker.summarize_runtime_dispatch().to_value();
//
// Every operation runs to its end under the slot's mutex and waits on nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "expected/expected.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace qm::dispatch {

enum class DispatchState { Pending, Acked, Observed, Failed, TimedOut };

// "pending", "acked", "observed", "failed", "timedOut".
std::string_view dispatch_state_text(DispatchState state);

struct DispatchRecord {
  std::string dispatch_id;
  std::string target_object_id;
  std::string action_kind;
  std::uint64_t graph_revision = 0;
  std::uint64_t sequence = 0;
  DispatchState state = DispatchState::Pending;
  std::uint32_t attempts = 0;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::string> last_status;
  std::optional<std::string> last_message;
  std::optional<json::Value> last_observed_state;
  // When it was last recorded, as a count of recordings: eviction and "recent" go by it.
  std::uint64_t recorded = 0;
};

// The body of POST /v1/runtime/ack. kind and version are checked by the tracker, not the reader.
struct RuntimeAckRequest {
  std::string kind;
  std::uint32_t version = 0;
  std::string dispatch_id;
  std::string controller_id;
  std::optional<std::uint64_t> graph_revision;
  std::optional<std::uint64_t> sequence;
  bool accepted = false;
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<json::Value> observed_state;  // null reads as none
};

// The body of POST /v1/runtime/state.
struct RuntimeStateRequest {
  std::string kind;
  std::uint32_t version = 0;
  std::string controller_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::uint64_t> graph_revision;
  std::optional<std::uint64_t> sequence;
  json::Value observed_state;  // required; null is a value here
};

const json::Record<RuntimeAckRequest>& json_description(std::type_identity<RuntimeAckRequest>);
const json::Record<RuntimeStateRequest>& json_description(std::type_identity<RuntimeStateRequest>);

inline constexpr std::string_view kRuntimeAckKind = "HalvexMRQuillmereRuntimeAck";
inline constexpr std::string_view kRuntimeStateKind = "HalvexMRQuillmereRuntimeState";

// Why a report was refused; the record it names is left as it was.
enum class RuntimeReportError {
  UnsupportedContract,
  MissingDispatchId,
  UnknownDispatch,
  RevisionMismatch,
  Replay
};

struct RuntimeDispatchView {
  std::string dispatch_id;
  std::uint64_t graph_revision = 0;
  std::uint64_t sequence = 0;
  std::string target_object_id;
  std::string action_kind;
  DispatchState state = DispatchState::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_status;
  std::optional<std::string> last_message;
  std::optional<json::Value> last_observed_state;
};

struct RuntimeDispatchSummary {
  std::uint64_t pending = 0;
  std::uint64_t acked = 0;
  std::uint64_t observed = 0;
  std::uint64_t failed = 0;
  std::uint64_t timed_out = 0;
  std::vector<RuntimeDispatchView> recent;  // the most recently recorded first

  // Keys sorted at both levels; absent values of a record as null. Each record's state is under
  // "status".
  json::Value to_value() const;
};

class DispatchTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kCapacity = 512;
  static constexpr std::size_t kRecentLimit = 25;
  static constexpr std::chrono::seconds kAcknowledgeWithin{5};
  static constexpr std::string_view kTimeoutStatus = "timeout";
  static constexpr std::string_view kTimeoutMessage =
      "Tessaly did not acknowledge before the service timeout";

  explicit DispatchTracker(Clock now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}
  // The age indexes point into the records: a copy would point into the original.
  DispatchTracker(const DispatchTracker&) = delete;
  DispatchTracker& operator=(const DispatchTracker&) = delete;
  DispatchTracker(DispatchTracker&&) = default;
  DispatchTracker& operator=(DispatchTracker&&) = default;

  // A known id keeps its record (state and reports included) and only counts one more attempt
  // with a renewed deadline. Past the capacity the oldest finished record goes first, then the
  // oldest pending one; the record just recorded always stays.
  void record_pending_dispatch(std::string_view dispatch_id, std::uint64_t graph_revision,
                               std::uint64_t sequence, std::string_view target_object_id,
                               std::string_view action_kind);

  // A command given up before it was posted: recorded as above, but with its deadline already
  // come, so the next summary times it out instead of waiting for a report that cannot arrive.
  void record_unsent_dispatch(std::string_view dispatch_id, std::uint64_t graph_revision,
                              std::uint64_t sequence, std::string_view target_object_id,
                              std::string_view action_kind);

  // Only a pending record takes an acknowledgement, however late, until a summary times it out.
  Expected<void, RuntimeReportError> apply_runtime_ack(RuntimeAckRequest report);
  // Every record but an observed one takes a state report.
  Expected<void, RuntimeReportError> apply_runtime_state(RuntimeStateRequest report);

  // Times out every pending record whose deadline has come, then counts and lists.
  RuntimeDispatchSummary summarize_runtime_dispatch();

  const DispatchRecord* find(std::string_view dispatch_id) const;
  std::size_t size() const { return records_.size(); }

 private:
  using Records = std::map<std::string, DispatchRecord, std::less<>>;
  // Records by recording count, finished ones apart from those still pending, so that eviction
  // takes the oldest at once instead of scanning every record on each press.
  using ByAge = std::map<std::uint64_t, Records::iterator>;

  ByAge& age_index_of(const DispatchRecord& record);
  void set_state(Records::iterator record, DispatchState state);
  void evict_beyond_capacity(std::string_view keep);

  Clock now_;
  Records records_;
  ByAge finished_by_age_;
  ByAge pending_by_age_;
  std::uint64_t recordings_ = 0;
};

}  // namespace qm::dispatch
