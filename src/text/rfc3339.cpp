#include "text/rfc3339.hpp"

#include <cstdio>

namespace qm::text {

namespace {

// The reason a text is refused, in the words the callers pass on.
using Refusal = qm::Unexpected<std::string>;

using std::chrono::days;
using std::chrono::seconds;

constexpr long kMinYear = 0;
constexpr long kMaxYear = 9999;

std::string format_date_time(UtcTime time, char separator) {
  const auto day = std::chrono::floor<days>(time.seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time.seconds - day};
  const bool leap_second = time.nanoseconds >= 1'000'000'000U;
  char buffer[64];
  int length =
      std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                    static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                    static_cast<int>(clock.seconds().count()) + (leap_second ? 1 : 0));
  std::string text(buffer, static_cast<std::size_t>(length));
  const std::uint32_t nanos = time.nanoseconds % 1'000'000'000U;
  if (nanos == 0) return text;
  if (nanos % 1'000'000 == 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%06u", nanos / 1'000);
  } else {
    length = std::snprintf(buffer, sizeof buffer, ".%09u", nanos);
  }
  text.append(buffer, static_cast<std::size_t>(length));
  return text;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return position_ >= text_.size(); }
  std::size_t position() const { return position_; }
  char peek() const { return text_[position_]; }

  // Reads exactly `count` digits; an error text names what was expected.
  bool digits(int count, int& value, std::string& error, const char* what) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) {
        error = ended(what);
        return false;
      }
      const char c = peek();
      if (c < '0' || c > '9') {
        error = unexpected(what);
        return false;
      }
      value = value * 10 + (c - '0');
      ++position_;
    }
    return true;
  }

  bool literal(char expected, std::string& error, const char* what) {
    if (at_end()) {
      error = ended(what);
      return false;
    }
    if (peek() != expected) {
      error = unexpected(what);
      return false;
    }
    ++position_;
    return true;
  }

  std::string unexpected(const char* what) const {
    return std::string("invalid date-time: expected ") + what + " at character " +
           std::to_string(position_ + 1);
  }

  static std::string ended(const char* what) {
    return std::string("invalid date-time: ends where ") + what + " was expected";
  }

  void advance() { ++position_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

UtcTime UtcTime::now() { return from_time_point(std::chrono::system_clock::now()); }

UtcTime UtcTime::from_time_point(std::chrono::system_clock::time_point time) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole);
  return UtcTime{std::chrono::sys_seconds{whole.time_since_epoch()},
                 static_cast<std::uint32_t>(fraction.count())};
}

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  std::string text = format_date_time(time, 'T');
  text += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return text;
}

std::string format_utc_display(UtcTime time) { return format_date_time(time, ' ') + " UTC"; }

qm::Expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  std::string error;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!reader.digits(4, year, error, "a four-digit year") ||
      !reader.literal('-', error, "\"-\" after the year") ||
      !reader.digits(2, month, error, "a two-digit month") ||
      !reader.literal('-', error, "\"-\" after the month") ||
      !reader.digits(2, day, error, "a two-digit day")) {
    return Refusal{error};
  }
  if (reader.at_end()) return Refusal{Reader::ended("\"T\" between date and time")};
  if (const char c = reader.peek(); c == 'T' || c == 't' || c == ' ') {
    reader.advance();
  } else {
    return Refusal{reader.unexpected("\"T\" between date and time")};
  }
  if (!reader.digits(2, hour, error, "a two-digit hour") ||
      !reader.literal(':', error, "\":\" after the hour") ||
      !reader.digits(2, minute, error, "two-digit minutes") ||
      !reader.literal(':', error, "\":\" after the minutes") ||
      !reader.digits(2, second, error, "two-digit seconds")) {
    return Refusal{error};
  }
  std::uint32_t nanos = 0;
  if (!reader.at_end() && reader.peek() == '.') {
    reader.advance();
    int count = 0;
    while (!reader.at_end() && reader.peek() >= '0' && reader.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(reader.peek() - '0');
      ++count;
      reader.advance();
    }
    if (count == 0) return Refusal{reader.unexpected("a digit of the second's fraction")};
    for (; count < 9; ++count) nanos *= 10;
  }
  if (reader.at_end()) return Refusal{Reader::ended("\"Z\" or a UTC offset")};
  int offset_minutes = 0;
  if (const char c = reader.peek(); c == 'Z' || c == 'z') {
    reader.advance();
  } else if (c == '+' || c == '-') {
    reader.advance();
    int offset_hour = 0, offset_minute = 0;
    if (!reader.digits(2, offset_hour, error, "a two-digit offset hour") ||
        !reader.literal(':', error, "\":\" in the offset") ||
        !reader.digits(2, offset_minute, error, "two-digit offset minutes")) {
      return Refusal{error};
    }
    if (offset_hour > 23 || offset_minute > 59) {
      return Refusal{"invalid date-time: UTC offset is out of range"};
    }
    offset_minutes = (offset_hour * 60 + offset_minute) * (c == '-' ? -1 : 1);
  } else {
    return Refusal{reader.unexpected("\"Z\" or a UTC offset")};
  }
  if (!reader.at_end()) return Refusal{reader.unexpected("the end of the date-time")};

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12) return Refusal{"invalid date-time: month is out of range"};
  if (!date.ok()) return Refusal{"invalid date-time: day is out of range for its month"};
  if (hour > 23) return Refusal{"invalid date-time: hour is out of range"};
  if (minute > 59) return Refusal{"invalid date-time: minute is out of range"};
  if (second > 60) return Refusal{"invalid date-time: second is out of range"};
  // Offsets are whole minutes, so the leap second stays at second 59 of its UTC minute.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000U;
  }

  const auto local =
      std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second};
  const std::chrono::sys_seconds utc{local - std::chrono::minutes{offset_minutes}};
  const auto utc_year = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<days>(utc)}.year());
  if (utc_year < kMinYear || utc_year > kMaxYear) {
    return Refusal{"invalid date-time: out of range once converted to UTC"};
  }
  return UtcTime{utc, nanos};
}

}  // namespace qm::text
