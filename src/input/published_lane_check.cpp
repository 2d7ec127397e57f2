#include "input/published_lane_check.hpp"

#include "trigger_graph/validation.hpp"

namespace qm::input {

std::shared_ptr<const CheckedLane> PublishedLaneCheck::check(std::string_view document_kind,
                                                             std::uint64_t document_revision,
                                                             std::string_view document_sha256,
                                                             const trigger_graph::TriggerGraph& published) {
  std::string document(document_kind);
  document += '|';
  document += std::to_string(document_revision);
  document += '|';
  document += document_sha256;
  {
    std::lock_guard held(lock_);
    if (document_ == document) return lane_;
  }
  auto lane = std::make_shared<const CheckedLane>(CheckedLane{
      trigger_graph::validate_trigger_graph(published), trigger_graph::index_trigger_graph(published)});
  // A document without a digest is not named by it: checked every time, never kept.
  if (!document_sha256.empty()) {
    std::lock_guard held(lock_);
    document_ = std::move(document);
    lane_ = lane;
  }
  return lane;
}

}  // namespace qm::input
