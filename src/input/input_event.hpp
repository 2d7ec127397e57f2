#pragma once
// The button event the running experience posts to /v1/input, read from its JSON body, and the
// fingerprint by which the guard tells a resend from a different event.
//
//   json::Result<InputEvent> event = json::from_text<InputEvent>(body);
//   std::string print = input_event_fingerprint(*event);   // 64 lowercase hex digits

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "json/record.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"

namespace qm::input {

inline constexpr std::string_view kButtonInputEventKind = "HalvexMRButtonInputEvent";

struct InputEvent {
  std::string kind;
  std::string schema_version;
  text::Uuid project_uuid;
  text::Uuid button_uuid;
  std::uint8_t value = 0;
  std::uint64_t sequence = 0;
  text::UtcTime sent_at_utc;
  text::Uuid event_id;
  std::optional<std::string> source;  // absent and null both read as none

  bool operator==(const InputEvent&) const = default;
};

const json::Record<InputEvent>& json_description(std::type_identity<InputEvent>);

// The event's nine parsed values as one compact JSON object in declared order (UUIDs lowercase,
// the time in UTC with "Z", source null when none).
std::string input_event_canonical_json(const InputEvent& event);

// SHA-256 of the canonical JSON, as 64 lowercase hexadecimal digits.
std::string input_event_fingerprint(const InputEvent& event);

}  // namespace qm::input
