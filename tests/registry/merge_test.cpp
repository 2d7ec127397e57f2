/*
 * Tests how merge_registry_buttons combines a stored registry with the buttons a fresh parse
 * found. Helpers build NativeButton values the way the parser reports them. They store these as
 * RegistryButton entries with fixed name-based UUIDs that id(n) can rebuild, and they run the
 * merge with a fixed time and source. The cases cover the matching order (reference, then a unique
 * structural key, then ordinal plus mode), tombstoning and revival, and output order. A randomized
 * test checks the indexed merge against plain linear scans.
 */
#include "registry/merge.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace qm::registry {
namespace {

// Distinct fixed times show where each field came from: stored entries were seen at kEarlier,
// stored tombstones carry kTombstoned, and merge() runs at kNow.
const text::UtcTime kEarlier = *text::parse_rfc3339("2025-01-01T00:00:00Z");
const text::UtcTime kTombstoned = *text::parse_rfc3339("2025-01-02T00:00:00Z");
const text::UtcTime kNow = *text::parse_rfc3339("2025-02-01T12:00:00.5Z");
const text::Uuid kProject = *text::Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");

// structural_key joins the normalized display name and mode with '|', so ('Big  Red', 'toggle')
// gives 'big red|toggle'.
NativeButton parsed(std::string native_ref, std::string display, std::string mode, std::uint64_t ordinal) {
  NativeButton b;
  b.native_ref = std::move(native_ref);
  b.name = display;
  b.structural_key = normalize_key_text(display) + "|" + normalize_key_text(mode);
  b.display_name = std::move(display);
  b.mode = std::move(mode);
  b.ordinal = ordinal;
  return b;
}

// A previous registry button made from what a parse found, with a fixed identity.
RegistryButton stored(const NativeButton& b, int id, bool tombstoned = false) {
  // Every field is copied from the parsed button, so an unchanged parse matches by native_ref.
  // Only tombstoned entries get a tombstone time.
  RegistryButton r;
  r.uuid = text::Uuid::name_based_v5(kProject, std::to_string(id));
  r.native_ref = b.native_ref;
  r.name = b.name;
  r.display_name = b.display_name;
  r.mode = b.mode;
  r.ordinal = b.ordinal;
  r.structural_key = b.structural_key;
  r.first_seen_utc = kEarlier;
  r.last_seen_utc = kEarlier;
  r.tombstoned = tombstoned;
  if (tombstoned) r.tombstoned_at_utc = kTombstoned;
  return r;
}

ProjectRegistry registry_of(std::vector<RegistryButton> buttons) {
  ProjectRegistry r;
  r.project_uuid = kProject;
  r.source_ifx = "/old.ifx";
  r.buttons = std::move(buttons);
  return r;
}

// Passes a path and a digest that differ from what registry_of stores, so tests can see the header
// come from the call.
ProjectRegistry merge(const std::optional<ProjectRegistry>& previous,
                      const std::vector<NativeButton>& found) {
  return merge_registry_buttons(previous, kProject, "/show.ifx", std::string(64, 'b'), found, kNow);
}

// Rebuilds the UUID that stored(b, n) assigned.
text::Uuid id(int n) { return text::Uuid::name_based_v5(kProject, std::to_string(n)); }

// New identities are version 4 UUIDs, unlike the version 5 ones stored() makes, and both times
// start at kNow.
TEST(MergeRegistryButtons, WithoutPreviousRegistryEveryButtonIsNew) {
  ProjectRegistry merged =
      merge(std::nullopt, {parsed("a", "A", "toggle", 0), parsed("b", "B", "toggle", 1)});
  ASSERT_EQ(merged.buttons.size(), 2u);
  EXPECT_NE(merged.buttons[0].uuid, merged.buttons[1].uuid);
  for (const RegistryButton& b : merged.buttons) {
    EXPECT_EQ(b.uuid.version(), 4u);
    EXPECT_EQ(b.first_seen_utc, kNow);
    EXPECT_EQ(b.last_seen_utc, kNow);
    EXPECT_FALSE(b.tombstoned);
    EXPECT_FALSE(b.tombstoned_at_utc);
  }
  EXPECT_EQ(merged.project_uuid, kProject);
  EXPECT_EQ(merged.source_ifx, "/show.ifx");
  EXPECT_EQ(merged.source_sha256, std::string(64, 'b'));
}

// The second merge passes no digest and a later time. Identities and order hold, first_seen stays
// at kNow, and only last_seen advances.
TEST(MergeRegistryButtons, SameButtonsKeepIdentityAndOrderAndOnlyLastSeenMoves) {
  std::vector<NativeButton> found = {parsed("a", "A", "toggle", 0), parsed("b", "B", "momentary", 1)};
  ProjectRegistry first = merge(std::nullopt, found);
  ProjectRegistry second = merge_registry_buttons(first, kProject, "/show.ifx", std::nullopt, found,
                                                  *text::parse_rfc3339("2025-03-01T00:00:00Z"));
  ASSERT_EQ(second.buttons.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second.buttons[i].uuid, first.buttons[i].uuid);
    EXPECT_EQ(second.buttons[i].first_seen_utc, kNow);
    EXPECT_EQ(second.buttons[i].last_seen_utc, *text::parse_rfc3339("2025-03-01T00:00:00Z"));
  }
}

// With nothing found, every entry stays in stored order as a tombstone with last_seen untouched.
// An existing tombstone keeps kTombstoned, and new ones get kNow.
TEST(MergeRegistryButtons, RemovedButtonsBecomeTombstonesKeepingEarlierTombstoneTimes) {
  NativeButton a = parsed("a", "A", "toggle", 0), b = parsed("b", "B", "toggle", 1),
               c = parsed("c", "C", "toggle", 2);
  ProjectRegistry previous = registry_of({stored(a, 1), stored(b, 2, true), stored(c, 3)});
  ProjectRegistry merged = merge(previous, {});
  ASSERT_EQ(merged.buttons.size(), 3u);
  EXPECT_EQ(merged.buttons[0].uuid, id(1));
  EXPECT_EQ(merged.buttons[1].uuid, id(2));
  EXPECT_EQ(merged.buttons[2].uuid, id(3));
  for (const RegistryButton& button : merged.buttons) {
    EXPECT_TRUE(button.tombstoned);
    EXPECT_EQ(button.last_seen_utc, kEarlier);
  }
  EXPECT_EQ(merged.buttons[0].tombstoned_at_utc, kNow);
  EXPECT_EQ(merged.buttons[1].tombstoned_at_utc, kTombstoned);
  EXPECT_EQ(merged.active_buttons(), 0u);
}

// Found buttons come first, in parse order, then the unmatched stored entries. The tombstoned 'b'
// matches by reference, is revived with its tombstone time cleared and first_seen kept, and moves
// ahead of 'a'.
TEST(MergeRegistryButtons, ReturningButtonIsRevivedAtItsIfxPosition) {
  NativeButton a = parsed("a", "A", "toggle", 0), b = parsed("b", "B", "toggle", 1);
  ProjectRegistry previous = registry_of({stored(a, 1), stored(b, 2, true)});
  ProjectRegistry merged = merge(previous, {parsed("b", "B", "toggle", 0)});
  ASSERT_EQ(merged.buttons.size(), 2u);
  EXPECT_EQ(merged.buttons[0].uuid, id(2));
  EXPECT_FALSE(merged.buttons[0].tombstoned);
  EXPECT_FALSE(merged.buttons[0].tombstoned_at_utc);
  EXPECT_EQ(merged.buttons[0].first_seen_utc, kEarlier);
  EXPECT_EQ(merged.buttons[1].uuid, id(1));
  EXPECT_TRUE(merged.buttons[1].tombstoned);
}

// A reference match wins even though name and mode changed: the identity and first_seen stay, and
// every naming field is taken from the new parse.
TEST(MergeRegistryButtons, RenamedButtonKeepsIdentityByReferenceAndTakesItsNewNames) {
  ProjectRegistry previous = registry_of({stored(parsed("b1", "Start", "toggle", 0), 1)});
  ProjectRegistry merged = merge(previous, {parsed("b1", "Launch", "momentary", 0)});
  ASSERT_EQ(merged.buttons.size(), 1u);
  EXPECT_EQ(merged.buttons[0].uuid, id(1));
  EXPECT_EQ(merged.buttons[0].first_seen_utc, kEarlier);
  EXPECT_EQ(merged.buttons[0].name, "Launch");
  EXPECT_EQ(merged.buttons[0].display_name, "Launch");
  EXPECT_EQ(merged.buttons[0].mode, "momentary");
  EXPECT_EQ(merged.buttons[0].structural_key, "launch|momentary");
}

// Both 'Same' buttons share a key but each matches by its own reference, so the ordinals follow
// the new positions.
TEST(MergeRegistryButtons, MovedButtonsKeepIdentitiesAndTakeTheirNewPositions) {
  NativeButton a = parsed("a", "Same", "toggle", 0), b = parsed("b", "Same", "toggle", 1),
               c = parsed("c", "C", "toggle", 2);
  ProjectRegistry previous = registry_of({stored(a, 1), stored(b, 2), stored(c, 3)});
  ProjectRegistry merged = merge(previous, {parsed("c", "C", "toggle", 0), parsed("b", "Same", "toggle", 1),
                                            parsed("a", "Same", "toggle", 2)});
  std::vector<text::Uuid> order;
  std::vector<std::uint64_t> ordinals;
  for (const RegistryButton& button : merged.buttons) {
    order.push_back(button.uuid);
    ordinals.push_back(button.ordinal);
    EXPECT_FALSE(button.tombstoned);
  }
  EXPECT_EQ(order, (std::vector<text::Uuid>{id(3), id(2), id(1)}));
  EXPECT_EQ(ordinals, (std::vector<std::uint64_t>{0, 1, 2}));
}

// Pointing the service at another experience still matches its buttons against the stored ones.
TEST(MergeRegistryButtons, PreviousProjectUuidDoesNotRestrictMatching) {
  // The different project UUID only replaces the header; id(1) is still matched by reference.
  ProjectRegistry previous = registry_of({stored(parsed("a", "A", "toggle", 0), 1)});
  const text::Uuid other = *text::Uuid::parse("00000000-0000-4000-8000-000000000002");
  ProjectRegistry merged = merge_registry_buttons(previous, other, "/other.ifx", std::nullopt,
                                                  {parsed("a", "A", "toggle", 0)}, kNow);
  ASSERT_EQ(merged.buttons.size(), 1u);
  EXPECT_EQ(merged.buttons[0].uuid, id(1));
  EXPECT_EQ(merged.project_uuid, other);
  EXPECT_EQ(merged.source_ifx, "/other.ifx");
}

// A tombstone returns only through its reference. The same key and ordinal under reference 'new'
// get a fresh identity, and the tombstone trails it.
TEST(MergeRegistryButtons, TombstonesAreNotMatchedStructurallyOrByOrdinal) {
  NativeButton old = parsed("old", "Lamp", "toggle", 0);
  ProjectRegistry previous = registry_of({stored(old, 1, true)});
  ProjectRegistry merged = merge(previous, {parsed("new", "Lamp", "toggle", 0)});
  ASSERT_EQ(merged.buttons.size(), 2u);
  EXPECT_NE(merged.buttons[0].uuid, id(1));
  EXPECT_EQ(merged.buttons[1].uuid, id(1));
  EXPECT_TRUE(merged.buttons[1].tombstoned);
}

// 'Big  Red'/'toggle' and 'big red'/'Toggle' both normalize to 'big red|toggle', the only live
// candidate, so the identity carries over with the new reference and raw mode despite the ordinal
// change.
TEST(MergeRegistryButtons, ChangedReferenceKeepsIdentityByUniqueStructuralKey) {
  ProjectRegistry previous = registry_of({stored(parsed("old", "Big  Red", "toggle", 3), 1)});
  ProjectRegistry merged = merge(previous, {parsed("new", "big red", "Toggle", 0)});
  ASSERT_EQ(merged.buttons.size(), 1u);
  EXPECT_EQ(merged.buttons[0].uuid, id(1));
  EXPECT_EQ(merged.buttons[0].native_ref, "new");
  EXPECT_EQ(merged.buttons[0].mode, "Toggle");
}

// Two live entries share 'same|toggle', so the key step is ambiguous and skipped; ordinal 1 with
// 'toggle' then picks id(2). With 'momentary' no step matches, so a new identity comes first and
// both stored entries become tombstones.
TEST(MergeRegistryButtons, AmbiguousStructuralKeyFallsToOrdinalAndModeThenNewIdentity) {
  ProjectRegistry previous = registry_of(
      {stored(parsed("x1", "Same", "toggle", 0), 1), stored(parsed("x2", "Same", "toggle", 1), 2)});
  ProjectRegistry by_ordinal = merge(previous, {parsed("y", "Same", "toggle", 1)});
  ASSERT_EQ(by_ordinal.buttons.size(), 2u);
  EXPECT_EQ(by_ordinal.buttons[0].uuid, id(2));
  EXPECT_EQ(by_ordinal.buttons[1].uuid, id(1));
  EXPECT_TRUE(by_ordinal.buttons[1].tombstoned);

  ProjectRegistry fresh = merge(previous, {parsed("y", "Same", "momentary", 1)});
  ASSERT_EQ(fresh.buttons.size(), 3u);
  EXPECT_NE(fresh.buttons[0].uuid, id(1));
  EXPECT_NE(fresh.buttons[0].uuid, id(2));
  EXPECT_TRUE(fresh.buttons[1].tombstoned && fresh.buttons[2].tombstoned);
}

// Each stored entry is claimed at most once, in stored order, so the third 'twin' finds no
// candidate and gets a new identity.
TEST(MergeRegistryButtons, RepeatedReferenceTakesPreviousButtonsInTurn) {
  NativeButton twin = parsed("twin", "Twin", "toggle", 0);
  ProjectRegistry previous = registry_of({stored(twin, 1), stored(twin, 2)});
  ProjectRegistry merged = merge(previous, {twin, twin, twin});
  ASSERT_EQ(merged.buttons.size(), 3u);
  EXPECT_EQ(merged.buttons[0].uuid, id(1));
  EXPECT_EQ(merged.buttons[1].uuid, id(2));
  EXPECT_NE(merged.buttons[2].uuid, id(1));
  EXPECT_NE(merged.buttons[2].uuid, id(2));
}

// Unmatched entries keep their stored relative order, whether they were tombstones already or
// become one now.
TEST(MergeRegistryButtons, NewTombstonesKeepTheirPlaceAmongOlderOnes) {
  NativeButton a = parsed("a", "A", "toggle", 0), b = parsed("b", "B", "toggle", 1),
               c = parsed("c", "C", "toggle", 2);
  ProjectRegistry previous = registry_of(
      {stored(c, 3), stored(a, 1, true), stored(b, 2), stored(parsed("d", "D", "t", 9), 4, true)});
  ProjectRegistry merged = merge(previous, {parsed("c", "C", "toggle", 0)});
  std::vector<text::Uuid> order;
  for (const RegistryButton& button : merged.buttons) order.push_back(button.uuid);
  EXPECT_EQ(order, (std::vector<text::Uuid>{id(3), id(1), id(2), id(4)}));
}

// Once id(1) is claimed, the second entry carrying the same UUID counts as claimed too and is
// dropped.
TEST(MergeRegistryButtons, StoredRegistryWithRepeatedUuidNeverYieldsItTwice) {
  NativeButton a = parsed("a", "A", "toggle", 0);
  RegistryButton copy = stored(parsed("z", "Z", "toggle", 5), 1);
  ProjectRegistry previous = registry_of({stored(a, 1), copy});
  ProjectRegistry merged = merge(previous, {a});
  ASSERT_EQ(merged.buttons.size(), 1u);
  EXPECT_EQ(merged.buttons[0].uuid, id(1));
}

// The matching rules written as plain scans over the previous list: the indexed merge must agree.
ProjectRegistry linear_merge(const ProjectRegistry& previous, const std::vector<NativeButton>& found) {
  // claimed is keyed by UUID, which is what makes a repeated stored UUID count as used.
  std::unordered_set<text::Uuid> claimed;
  ProjectRegistry out;
  auto unclaimed = [&](const RegistryButton& b) { return !claimed.contains(b.uuid); };
  for (const NativeButton& p : found) {
    const RegistryButton* match = nullptr;
    for (const RegistryButton& b : previous.buttons) {
      // Reference matching also considers tombstones and takes the first unclaimed entry.
      if (unclaimed(b) && b.native_ref == p.native_ref) {
        match = &b;
        break;
      }
    }
    // Yields the one live, unclaimed entry that passes the test, or null when there are none or
    // several, so ambiguity falls to the next rule.
    auto only = [&](auto&& same) -> const RegistryButton* {
      const RegistryButton* one = nullptr;
      for (const RegistryButton& b : previous.buttons) {
        if (b.tombstoned || !unclaimed(b) || !same(b)) continue;
        if (one) return nullptr;
        one = &b;
      }
      return one;
    };
    if (!match) match = only([&](const RegistryButton& b) { return b.structural_key == p.structural_key; });
    if (!match)
      match = only([&](const RegistryButton& b) { return b.ordinal == p.ordinal && b.mode == p.mode; });
    // Only uuid and native_ref are filled, since the comparison checks identities alone. A default
    // UUID means the entry gets a new identity.
    RegistryButton r;
    if (match) {
      claimed.insert(match->uuid);
      r.uuid = match->uuid;
    }
    r.native_ref = p.native_ref;
    out.buttons.push_back(r);
  }
  for (const RegistryButton& b : previous.buttons) {
    if (unclaimed(b)) out.buttons.push_back(b);
  }
  return out;
}

// The fixed seed makes the rounds repeatable. The small pools of references, names and ordinals
// make collisions frequent, and about one entry in three reuses the previous index's identity
// number or is a tombstone.
TEST(MergeRegistryButtons, AgreesWithPlainScansOnRandomRegistries) {
  std::mt19937 random(12345);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> modes = {"toggle", "momentary"};
  for (int round = 0; round < 300; ++round) {
    std::vector<RegistryButton> before;
    int previous_count = pick(12);
    for (int i = 0; i < previous_count; ++i) {
      NativeButton b = parsed("r" + std::to_string(pick(6)), "N" + std::to_string(pick(4)), modes[pick(2)],
                              static_cast<std::uint64_t>(pick(5)));
      before.push_back(stored(b, pick(3) == 0 && i > 0 ? i - 1 : i, pick(3) == 0));
    }
    std::vector<NativeButton> found;
    int found_count = pick(12);
    for (int i = 0; i < found_count; ++i) {
      found.push_back(parsed("r" + std::to_string(pick(6)), "N" + std::to_string(pick(4)), modes[pick(2)],
                             static_cast<std::uint64_t>(i)));
    }
    ProjectRegistry previous = registry_of(before);
    ProjectRegistry expected = linear_merge(previous, found);
    ProjectRegistry merged = merge(previous, found);
    ASSERT_EQ(merged.buttons.size(), expected.buttons.size()) << "round " << round;
    for (std::size_t i = 0; i < merged.buttons.size(); ++i) {
      const RegistryButton& want = expected.buttons[i];
      // Where the scan found no match, the merge's fresh UUID must differ from every stored one.
      if (i < found.size() && want.uuid == text::Uuid()) {
        for (const RegistryButton& old : before)
          EXPECT_NE(merged.buttons[i].uuid, old.uuid) << "round " << round;
      } else {
        EXPECT_EQ(merged.buttons[i].uuid, want.uuid) << "round " << round << " button " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qm::registry
