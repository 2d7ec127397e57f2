#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "expected/expected.hpp"

namespace qm::text {

// A UTC instant with nanosecond resolution. Whole seconds are kept apart from the fraction so
// that every four-digit year fits (a 64-bit nanosecond count only spans 1677 to 2262).
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  // 0 to 999'999'999; a leap second read from text (second 60) is second 59 with 1'000'000'000
  // added here, so it orders between 59 and the next minute and is written back as 60.
  std::uint32_t nanoseconds = 0;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;

  static UtcTime now();
  static UtcTime from_time_point(std::chrono::system_clock::time_point time);
};

// Which ending a written time carries: the letter "Z", or the offset "+00:00" that a few
// outputs use instead.
enum class UtcSuffix { Z, ZeroOffset };

// YYYY-MM-DDTHH:MM:SS, then no fraction when it is zero, else the fewest of 3, 6 or 9 digits
// that hold it exactly, then the suffix.
std::string format_rfc3339(UtcTime time, UtcSuffix suffix = UtcSuffix::Z);

// The same date and time with a blank instead of "T" and " UTC" at the end
// (2025-03-01 10:15:30.250 UTC).
std::string format_utc_display(UtcTime time);

// Reads an RFC 3339 date-time: YYYY-MM-DD, "T", "t" or a blank, HH:MM:SS, an optional "." with
// one or more digits (digits past the ninth are dropped), then "Z", "z" or a +HH:MM / -HH:MM
// offset, which is converted to UTC. Nothing may follow. Second 60 (a leap second) is accepted in
// any minute.
qm::Expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace qm::text
