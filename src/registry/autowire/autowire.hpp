#pragma once
// Wires the experience's button assets to the bridge: into every button asset that does not call
// them yet, the triggers that call reportQuillmereOn when it is pressed and reportQuillmereOff when
// it is released. Works on the decoded text as a string; every byte outside the inserted text stays.
//
//   auto bridge = find_bridge_name_id(decoded.text);
//   AutowireOutcome outcome = autowire_ifx_buttons(decoded.text, bridge.value_or(""));
//   if (outcome.wired_buttons > 0 && verify_autowired_text(decoded.text, outcome)) write(outcome.text);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.hpp"

namespace qm::registry {

// An eligible button left unwired because of its shape: its Name, raw, and why.
struct SkippedButton {
  std::string name;
  std::string reason;

  bool operator==(const SkippedButton&) const = default;
};

inline constexpr std::string_view kSkippedSelfClosing = "self-closing asset: it has no body to hold triggers";
inline constexpr std::string_view kSkippedQuotedBracket = "a \">\" inside a quoted value of its start tag";
inline constexpr std::string_view kSkippedNestedAsset = "it holds a nested Asset";

struct AutowireOutcome {
  std::string text;                    // a copy of the input when nothing was wired
  std::uint64_t eligible_buttons = 0;  // button assets with a Name, wired or not
  // The self-closing ones among them: no trigger can go into one, so they never need the bridge.
  std::uint64_t self_closing_buttons = 0;
  std::vector<SkippedButton> skipped_buttons;  // in text order
  std::uint64_t wired_buttons = 0;             // blocks that received at least one trigger
  // Wired blocks that called neither service before, with a Name that is not blank: the buttons
  // that the parser lists in the new text and did not list in the old.
  std::uint64_t newly_listed_buttons = 0;
};

// The NameId of the first bridge external asset ("HalvexMRDireridavBridge") that has a NameId which
// is not blank, raw; none when there is no such tag.
std::optional<std::string> find_bridge_name_id(std::string_view text);

// Cannot fail. A block is left alone, and listed in skipped_buttons, when its start tag holds an
// odd number of double quotes (a ">" inside a quoted value ended the tag early), when it holds a
// second asset, or when it is a self-closing asset (it has no body to take triggers).
AutowireOutcome autowire_ifx_buttons(std::string_view text, std::string_view bridge_name_id);

// One trigger block: six lines, each starting with `indent`, no line feed after the last.
std::string render_event_trigger(std::string_view indent, std::string_view event_name,
                                 std::string_view service_name, std::string_view bridge_name_id,
                                 std::string_view button_reference, std::string_view display_name);

// "&", the double quote, "<" and ">" as references, in that order, so nothing is escaped twice.
std::string escape_xml_attribute(std::string_view text);

// The backstop before a rewrite is written: the new text must read with the button parser and list
// the buttons of the original plus the newly wired ones. Gives the parser's message otherwise; the
// original is read first, so a fault of the author's file is quoted where the author wrote it.
Expected<void, std::string> verify_autowired_text(std::string_view original, const AutowireOutcome& outcome);

}  // namespace qm::registry
