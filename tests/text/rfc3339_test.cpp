#include "text/rfc3339.hpp"

#include <gtest/gtest.h>

#include "printable.hpp"

namespace qm::text {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::uint32_t nanos = 0) {
  const sys_days day{year{y} / month{mo} / d};
  return UtcTime{sys_seconds{day + hours{h} + minutes{mi} + seconds{s}}, nanos};
}

struct FormatCase {
  UtcTime time;
  const char* z_form;
  const char* offset_form;
  const char* display_form;
};

const FormatCase kFormatCases[] = {
    FormatCase{at(2025, 3, 1, 9, 30, 0), "2025-03-01T09:30:00Z", "2025-03-01T09:30:00+00:00",
               "2025-03-01 09:30:00 UTC"},
    FormatCase{at(2025, 3, 1, 9, 30, 0, 250'000'000), "2025-03-01T09:30:00.250Z",
               "2025-03-01T09:30:00.250+00:00", "2025-03-01 09:30:00.250 UTC"},
    FormatCase{at(2025, 3, 1, 10, 15, 30, 120'000'000), "2025-03-01T10:15:30.120Z",
               "2025-03-01T10:15:30.120+00:00", "2025-03-01 10:15:30.120 UTC"},
    FormatCase{at(2025, 3, 1, 0, 0, 0, 1'000), "2025-03-01T00:00:00.000001Z",
               "2025-03-01T00:00:00.000001+00:00", "2025-03-01 00:00:00.000001 UTC"},
    FormatCase{at(2025, 3, 1, 0, 0, 0, 1), "2025-03-01T00:00:00.000000001Z",
               "2025-03-01T00:00:00.000000001+00:00", "2025-03-01 00:00:00.000000001 UTC"},
    FormatCase{at(2025, 3, 1, 0, 0, 0, 123'456'700), "2025-03-01T00:00:00.123456700Z",
               "2025-03-01T00:00:00.123456700+00:00", "2025-03-01 00:00:00.123456700 UTC"},
    FormatCase{at(2025, 3, 1, 0, 0, 0, 10'000), "2025-03-01T00:00:00.000010Z",
               "2025-03-01T00:00:00.000010+00:00", "2025-03-01 00:00:00.000010 UTC"},
    FormatCase{at(1969, 12, 31, 23, 59, 59, 999'999'999), "1969-12-31T23:59:59.999999999Z",
               "1969-12-31T23:59:59.999999999+00:00", "1969-12-31 23:59:59.999999999 UTC"},
    FormatCase{at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00",
               "0000-01-01 00:00:00 UTC"},
    FormatCase{at(9999, 12, 31, 23, 59, 59, 999'000'000), "9999-12-31T23:59:59.999Z",
               "9999-12-31T23:59:59.999+00:00", "9999-12-31 23:59:59.999 UTC"}};

TEST(Rfc3339Test, WritesFewestFractionDigitsThatHoldTheValue) {
  for (const auto& c : kFormatCases) {
    SCOPED_TRACE(test::printable(c.z_form));
    EXPECT_EQ(format_rfc3339(c.time), c.z_form);
    EXPECT_EQ(format_rfc3339(c.time, UtcSuffix::ZeroOffset), c.offset_form);
    EXPECT_EQ(format_utc_display(c.time), c.display_form);
    // What is written reads back to the same instant.
    const auto back = parse_rfc3339(c.z_form);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.time);
  }
}

TEST(Rfc3339Test, TimeBeforeTheEpochKeepsAPositiveFraction) {
  const auto time = UtcTime::from_time_point(system_clock::time_point{} - nanoseconds{1});
  EXPECT_EQ(format_rfc3339(time), "1969-12-31T23:59:59.999999999Z");
}

TEST(Rfc3339Test, NowKeepsTheClocksSubSecondPart) {
  const auto before = UtcTime::from_time_point(system_clock::now());
  const auto now = UtcTime::now();
  EXPECT_LE(before, now);
  EXPECT_LT(now.nanoseconds, 1'000'000'000U);
}

struct ReadCase {
  const char* text;
  const char* written;  // the Z form of what was read, or the reason for refusing it
};

const ReadCase kAcceptedReadCases[] = {
    ReadCase{"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00Z"},
    ReadCase{"2025-03-01T12:00:00-00:00", "2025-03-01T12:00:00Z"},
    ReadCase{"2025-03-01t10:00:00z", "2025-03-01T10:00:00Z"},
    ReadCase{"2025-03-01 10:00:00Z", "2025-03-01T10:00:00Z"},
    ReadCase{"2025-03-01T00:30:00+01:00", "2025-02-28T23:30:00Z"},
    ReadCase{"2024-02-29T23:00:00-02:00", "2024-03-01T01:00:00Z"},
    ReadCase{"2025-12-31T23:59:59.5-00:01", "2026-01-01T00:00:59.500Z"},
    ReadCase{"2025-03-01T12:00:00.1Z", "2025-03-01T12:00:00.100Z"},
    ReadCase{"2025-03-01T12:00:00.000Z", "2025-03-01T12:00:00Z"},
    ReadCase{"2025-03-01T12:00:00.0000001Z", "2025-03-01T12:00:00.000000100Z"},
    ReadCase{"2025-03-01T12:00:00.12345678912Z", "2025-03-01T12:00:00.123456789Z"},
    // A leap second is kept as the 60th second, in the fewest fraction digits, and converted to UTC
    // like any other second.
    ReadCase{"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
    ReadCase{"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
    ReadCase{"2016-12-31T23:59:60.999999999Z", "2016-12-31T23:59:60.999999999Z"},
    ReadCase{"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
    ReadCase{"2016-12-31T18:59:60-05:00", "2016-12-31T23:59:60Z"},
    ReadCase{"9999-12-31T23:59:60Z", "9999-12-31T23:59:60Z"}};

const ReadCase kRefusedReadCases[] = {
    ReadCase{"", "invalid date-time: ends where a four-digit year was expected"},
    ReadCase{"tomorrow", "invalid date-time: expected a four-digit year at character 1"},
    ReadCase{"2025-03-01", "invalid date-time: ends where \"T\" between date and time was expected"},
    ReadCase{"2025-03-01T10:00:00", "invalid date-time: ends where \"Z\" or a UTC offset was expected"},
    ReadCase{"2025-03-01X10:00:00Z",
             "invalid date-time: expected \"T\" between date and time at character 11"},
    ReadCase{"2025-3-01T10:00:00Z", "invalid date-time: expected a two-digit month at character 7"},
    ReadCase{"2025-03-01T10:00Z", "invalid date-time: expected \":\" after the minutes at character 17"},
    ReadCase{"2025-03-01T10:00:00+0200", "invalid date-time: expected \":\" in the offset at character 23"},
    ReadCase{"2025-03-01T10:00:00.Z",
             "invalid date-time: expected a digit of the second's fraction at character 21"},
    ReadCase{"2025-03-01T10:00:00Zx", "invalid date-time: expected the end of the date-time at character 21"},
    ReadCase{"2025-03-01T10:00:00 Z", "invalid date-time: expected \"Z\" or a UTC offset at character 20"},
    ReadCase{"2025-13-01T00:00:00Z", "invalid date-time: month is out of range"},
    ReadCase{"2025-00-01T00:00:00Z", "invalid date-time: month is out of range"},
    ReadCase{"2025-02-29T00:00:00Z", "invalid date-time: day is out of range for its month"},
    ReadCase{"2025-04-31T00:00:00Z", "invalid date-time: day is out of range for its month"},
    ReadCase{"2025-03-01T24:00:00Z", "invalid date-time: hour is out of range"},
    ReadCase{"2025-03-01T23:60:00Z", "invalid date-time: minute is out of range"},
    ReadCase{"2025-03-01T23:59:61Z", "invalid date-time: second is out of range"},
    ReadCase{"0000-01-01T00:59:60+01:00", "invalid date-time: out of range once converted to UTC"},
    ReadCase{"2025-03-01T10:00:00+24:00", "invalid date-time: UTC offset is out of range"},
    ReadCase{"0000-01-01T00:30:00+01:00", "invalid date-time: out of range once converted to UTC"},
    ReadCase{"9999-12-31T23:30:00-01:00", "invalid date-time: out of range once converted to UTC"}};

TEST(Rfc3339Test, ReadsAcceptedFormsIntoUtc) {
  for (const auto& c : kAcceptedReadCases) {
    SCOPED_TRACE(test::printable(c.text));
    const auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(format_rfc3339(*read), c.written);
  }
}

TEST(Rfc3339Test, LeapSecondOrdersBetweenItsNeighbours) {
  const auto read = [](const char* text) {
    const auto time = parse_rfc3339(text);
    EXPECT_TRUE(time.has_value()) << text;
    return time.value_or(UtcTime{});
  };
  const UtcTime before = read("2016-12-31T23:59:59.999999999Z");
  const UtcTime leap = read("2016-12-31T23:59:60Z");
  const UtcTime late_in_leap = read("2016-12-31T23:59:60.999999999Z");
  const UtcTime after = read("2017-01-01T00:00:00Z");
  EXPECT_LT(before, leap);
  EXPECT_LT(leap, late_in_leap);
  EXPECT_LT(late_in_leap, after);
  EXPECT_EQ(format_utc_display(leap), "2016-12-31 23:59:60 UTC");
}

TEST(Rfc3339Test, RefusesTheRestWithAReason) {
  for (const auto& c : kRefusedReadCases) {
    SCOPED_TRACE(test::printable(c.text));
    const auto read = parse_rfc3339(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.written);
  }
}

}  // namespace
}  // namespace qm::text
