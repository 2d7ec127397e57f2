#include "registry/merge.hpp"

#include <map>
#include <unordered_map>
#include <utility>

namespace qm::registry {
namespace {

// Finds exactly what a scan of the previous list in order would find, in time that stays near
// linear for registries of many thousands of buttons.
class PreviousButtons {
 public:
  explicit PreviousButtons(const std::vector<RegistryButton>& buttons)
      : buttons_(buttons), claimed_(buttons.size()) {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const RegistryButton& button = buttons[i];
      by_uuid_[button.uuid].push_back(i);
      by_native_ref_[button.native_ref].indices.push_back(i);
      if (button.tombstoned) continue;
      by_structural_key_[button.structural_key].add(i);
      by_ordinal_and_mode_[{button.ordinal, button.mode}].add(i);
    }
  }

  bool claimed(std::size_t index) const { return claimed_[index]; }

  // Claims go by UUID: a stored registry is taken as read, and should it hold one UUID twice,
  // both entries count as matched, so the result never repeats a UUID.
  void claim(std::size_t index) {
    for (std::size_t same : by_uuid_[buttons_[index].uuid]) {
      if (claimed_[same]) continue;
      claimed_[same] = true;
      const RegistryButton& button = buttons_[same];
      if (button.tombstoned) continue;
      --by_structural_key_[button.structural_key].unclaimed;
      --by_ordinal_and_mode_[{button.ordinal, button.mode}].unclaimed;
    }
  }

  // The first unclaimed button with this nativeRef, tombstoned or not.
  std::optional<std::size_t> by_native_ref(const std::string& native_ref) {
    auto found = by_native_ref_.find(native_ref);
    if (found == by_native_ref_.end()) return std::nullopt;
    Candidates& candidates = found->second;
    // Claimed entries never become unclaimed, so the cursor only moves forward.
    while (candidates.cursor < candidates.indices.size() && claimed_[candidates.indices[candidates.cursor]]) {
      ++candidates.cursor;
    }
    if (candidates.cursor == candidates.indices.size()) return std::nullopt;
    return candidates.indices[candidates.cursor];
  }

  // The only active unclaimed button with this structuralKey; none when there are zero or several.
  std::optional<std::size_t> by_structural_key(const std::string& structural_key) {
    auto found = by_structural_key_.find(structural_key);
    return found == by_structural_key_.end() ? std::nullopt : only_unclaimed(found->second);
  }

  // The only active unclaimed button with this ordinal and mode.
  std::optional<std::size_t> by_ordinal_and_mode(std::uint64_t ordinal, const std::string& mode) {
    auto found = by_ordinal_and_mode_.find({ordinal, mode});
    return found == by_ordinal_and_mode_.end() ? std::nullopt : only_unclaimed(found->second);
  }

 private:
  struct Candidates {
    std::vector<std::size_t> indices;  // in previous order
    std::size_t cursor = 0;
    std::size_t unclaimed = 0;
    void add(std::size_t index) {
      indices.push_back(index);
      ++unclaimed;
    }
  };

  std::optional<std::size_t> only_unclaimed(Candidates& candidates) {
    if (candidates.unclaimed != 1) return std::nullopt;
    while (claimed_[candidates.indices[candidates.cursor]]) ++candidates.cursor;
    return candidates.indices[candidates.cursor];
  }

  const std::vector<RegistryButton>& buttons_;
  std::vector<bool> claimed_;
  std::unordered_map<text::Uuid, std::vector<std::size_t>> by_uuid_;
  std::unordered_map<std::string, Candidates> by_native_ref_;
  std::unordered_map<std::string, Candidates> by_structural_key_;
  std::map<std::pair<std::uint64_t, std::string>, Candidates> by_ordinal_and_mode_;
};

}  // namespace

ProjectRegistry merge_registry_buttons(const std::optional<ProjectRegistry>& previous,
                                       text::Uuid project_uuid, std::string source_ifx,
                                       std::optional<std::string> source_sha256,
                                       const std::vector<NativeButton>& parsed, text::UtcTime now) {
  static const std::vector<RegistryButton> kNone;
  const std::vector<RegistryButton>& before = previous ? previous->buttons : kNone;
  PreviousButtons candidates(before);

  ProjectRegistry merged;
  merged.project_uuid = project_uuid;
  merged.source_ifx = std::move(source_ifx);
  merged.source_sha256 = std::move(source_sha256);
  merged.buttons.reserve(parsed.size() + before.size());

  for (const NativeButton& found : parsed) {
    std::optional<std::size_t> match = candidates.by_native_ref(found.native_ref);
    if (!match) match = candidates.by_structural_key(found.structural_key);
    if (!match) match = candidates.by_ordinal_and_mode(found.ordinal, found.mode);

    RegistryButton button;
    if (match) {
      candidates.claim(*match);
      button.uuid = before[*match].uuid;
      button.first_seen_utc = before[*match].first_seen_utc;
    } else {
      button.uuid = text::Uuid::random_v4();
      button.first_seen_utc = now;
    }
    button.native_ref = found.native_ref;
    button.name = found.name;
    button.display_name = found.display_name;
    button.mode = found.mode;
    button.ordinal = found.ordinal;
    button.structural_key = found.structural_key;
    button.tombstoned = false;
    button.last_seen_utc = now;
    merged.buttons.push_back(std::move(button));
  }

  for (std::size_t i = 0; i < before.size(); ++i) {
    if (candidates.claimed(i)) continue;
    RegistryButton tombstone = before[i];
    tombstone.tombstoned = true;
    if (!tombstone.tombstoned_at_utc) tombstone.tombstoned_at_utc = now;
    merged.buttons.push_back(std::move(tombstone));
  }
  return merged;
}

}  // namespace qm::registry
