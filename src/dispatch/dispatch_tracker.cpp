#include "dispatch/dispatch_tracker.hpp"

#include <algorithm>

namespace qm::dispatch {
namespace {

bool is_finished(DispatchState state) { return state != DispatchState::Pending; }

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

bool revision_differs(const DispatchRecord& record, const std::optional<std::uint64_t>& graph_revision,
                      const std::optional<std::uint64_t>& sequence) {
  return (graph_revision && *graph_revision != record.graph_revision) ||
         (sequence && *sequence != record.sequence);
}

}  // namespace

std::string_view dispatch_state_text(DispatchState state) {
  switch (state) {
    case DispatchState::Pending:
      return "pending";
    case DispatchState::Acked:
      return "acked";
    case DispatchState::Observed:
      return "observed";
    case DispatchState::Failed:
      return "failed";
    case DispatchState::TimedOut:
      return "timedOut";
  }
  return "pending";
}

const json::Record<RuntimeAckRequest>& json_description(std::type_identity<RuntimeAckRequest>) {
  static const json::Record<RuntimeAckRequest> record{
      "RuntimeAckRequest",
      {
          json::field("kind", &RuntimeAckRequest::kind),
          json::field("version", &RuntimeAckRequest::version),
          json::field("dispatchId", &RuntimeAckRequest::dispatch_id),
          json::field("controllerId", &RuntimeAckRequest::controller_id),
          json::field("graphRevision", &RuntimeAckRequest::graph_revision),
          json::field("sequence", &RuntimeAckRequest::sequence),
          json::field("accepted", &RuntimeAckRequest::accepted),
          json::field("status", &RuntimeAckRequest::status),
          json::field("message", &RuntimeAckRequest::message),
          json::field("observedState", &RuntimeAckRequest::observed_state),
      }};
  return record;
}

const json::Record<RuntimeStateRequest>& json_description(std::type_identity<RuntimeStateRequest>) {
  static const json::Record<RuntimeStateRequest> record{
      "RuntimeStateRequest",
      {
          json::field("kind", &RuntimeStateRequest::kind),
          json::field("version", &RuntimeStateRequest::version),
          json::field("controllerId", &RuntimeStateRequest::controller_id),
          json::field("dispatchId", &RuntimeStateRequest::dispatch_id),
          json::field("graphRevision", &RuntimeStateRequest::graph_revision),
          json::field("sequence", &RuntimeStateRequest::sequence),
          json::field("observedState", &RuntimeStateRequest::observed_state),
      }};
  return record;
}

json::Value RuntimeDispatchSummary::to_value() const {
  json::Array views;
  for (const RuntimeDispatchView& view : recent) {
    views.push_back(json::Object{
        {"actionKind", view.action_kind},
        {"attempts", view.attempts},
        {"dispatchId", view.dispatch_id},
        {"graphRevision", view.graph_revision},
        {"lastMessage", optional_text(view.last_message)},
        {"lastObservedState", view.last_observed_state ? *view.last_observed_state : json::Value()},
        {"lastStatus", optional_text(view.last_status)},
        {"sequence", view.sequence},
        {"status", dispatch_state_text(view.state)},
        {"targetObjectId", view.target_object_id},
    });
  }
  return json::Object{
      {"acked", acked},     {"failed", failed},           {"observed", observed},
      {"pending", pending}, {"recent", std::move(views)}, {"timedOut", timed_out},
  };
}

void DispatchTracker::record_pending_dispatch(std::string_view dispatch_id, std::uint64_t graph_revision,
                                              std::uint64_t sequence, std::string_view target_object_id,
                                              std::string_view action_kind) {
  auto found = records_.find(dispatch_id);
  if (found == records_.end()) {
    DispatchRecord record;
    record.dispatch_id = std::string(dispatch_id);
    record.target_object_id = std::string(target_object_id);
    record.action_kind = std::string(action_kind);
    record.graph_revision = graph_revision;
    record.sequence = sequence;
    found = records_.emplace(record.dispatch_id, std::move(record)).first;
  } else {
    age_index_of(found->second).erase(found->second.recorded);
  }
  DispatchRecord& record = found->second;
  ++record.attempts;
  record.deadline = now_() + kAcknowledgeWithin;
  record.recorded = ++recordings_;
  age_index_of(record).emplace(record.recorded, found);
  evict_beyond_capacity(dispatch_id);
}

void DispatchTracker::record_unsent_dispatch(std::string_view dispatch_id, std::uint64_t graph_revision,
                                             std::uint64_t sequence, std::string_view target_object_id,
                                             std::string_view action_kind) {
  record_pending_dispatch(dispatch_id, graph_revision, sequence, target_object_id, action_kind);
  records_.find(dispatch_id)->second.deadline = now_();
}

DispatchTracker::ByAge& DispatchTracker::age_index_of(const DispatchRecord& record) {
  return is_finished(record.state) ? finished_by_age_ : pending_by_age_;
}

void DispatchTracker::set_state(Records::iterator record, DispatchState state) {
  age_index_of(record->second).erase(record->second.recorded);
  record->second.state = state;
  age_index_of(record->second).emplace(record->second.recorded, record);
}

void DispatchTracker::evict_beyond_capacity(std::string_view keep) {
  // Ids are digests, so their order says nothing about age: go by the recording count. A finished
  // record has told all it will, so it goes before any dispatch still awaiting its report.
  while (records_.size() > kCapacity) {
    ByAge* index = nullptr;
    ByAge::iterator oldest;
    for (ByAge* candidate : {&finished_by_age_, &pending_by_age_}) {
      oldest = candidate->begin();
      // The record to keep is the newest of its index, so at most its one entry is passed over.
      if (oldest != candidate->end() && oldest->second->first == keep) ++oldest;
      if (oldest != candidate->end()) {
        index = candidate;
        break;
      }
    }
    if (index == nullptr) return;
    records_.erase(oldest->second);
    index->erase(oldest);
  }
}

Expected<void, RuntimeReportError> DispatchTracker::apply_runtime_ack(RuntimeAckRequest report) {
  if (report.kind != kRuntimeAckKind || report.version != 1)
    return Unexpected(RuntimeReportError::UnsupportedContract);
  const auto found = records_.find(report.dispatch_id);
  if (found == records_.end()) return Unexpected(RuntimeReportError::UnknownDispatch);
  DispatchRecord& record = found->second;
  if (record.state != DispatchState::Pending) return Unexpected(RuntimeReportError::Replay);
  if (revision_differs(record, report.graph_revision, report.sequence))
    return Unexpected(RuntimeReportError::RevisionMismatch);
  if (!report.accepted)
    set_state(found, DispatchState::Failed);
  else
    set_state(found, report.observed_state ? DispatchState::Observed : DispatchState::Acked);
  record.last_status = std::move(report.status);
  record.last_message = std::move(report.message);
  record.last_observed_state = std::move(report.observed_state);
  return {};
}

Expected<void, RuntimeReportError> DispatchTracker::apply_runtime_state(RuntimeStateRequest report) {
  if (report.kind != kRuntimeStateKind || report.version != 1)
    return Unexpected(RuntimeReportError::UnsupportedContract);
  if (!report.dispatch_id) return Unexpected(RuntimeReportError::MissingDispatchId);
  const auto found = records_.find(*report.dispatch_id);
  if (found == records_.end()) return Unexpected(RuntimeReportError::UnknownDispatch);
  DispatchRecord& record = found->second;
  if (record.state == DispatchState::Observed) return Unexpected(RuntimeReportError::Replay);
  if (revision_differs(record, report.graph_revision, report.sequence))
    return Unexpected(RuntimeReportError::RevisionMismatch);
  set_state(found, DispatchState::Observed);
  record.last_observed_state = std::move(report.observed_state);
  return {};
}

RuntimeDispatchSummary DispatchTracker::summarize_runtime_dispatch() {
  const auto now = now_();
  RuntimeDispatchSummary summary;
  std::vector<const DispatchRecord*> by_recording;
  by_recording.reserve(records_.size());
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    DispatchRecord& record = it->second;
    if (record.state == DispatchState::Pending && record.deadline <= now) {
      set_state(it, DispatchState::TimedOut);
      record.last_status = std::string(kTimeoutStatus);
      record.last_message = std::string(kTimeoutMessage);
    }
    switch (record.state) {
      case DispatchState::Pending:
        ++summary.pending;
        break;
      case DispatchState::Acked:
        ++summary.acked;
        break;
      case DispatchState::Observed:
        ++summary.observed;
        break;
      case DispatchState::Failed:
        ++summary.failed;
        break;
      case DispatchState::TimedOut:
        ++summary.timed_out;
        break;
    }
    by_recording.push_back(&record);
  }
  const std::size_t shown = std::min(kRecentLimit, by_recording.size());
  std::partial_sort(
      by_recording.begin(), by_recording.begin() + static_cast<std::ptrdiff_t>(shown), by_recording.end(),
      [](const DispatchRecord* a, const DispatchRecord* b) { return a->recorded > b->recorded; });
  for (std::size_t i = 0; i < shown; ++i) {
    const DispatchRecord& record = *by_recording[i];
    summary.recent.push_back(RuntimeDispatchView{record.dispatch_id, record.graph_revision, record.sequence,
                                                 record.target_object_id, record.action_kind, record.state,
                                                 record.attempts, record.last_status, record.last_message,
                                                 record.last_observed_state});
  }
  return summary;
}

const DispatchRecord* DispatchTracker::find(std::string_view dispatch_id) const {
  const auto found = records_.find(dispatch_id);
  return found == records_.end() ? nullptr : &found->second;
}

}  // namespace qm::dispatch
