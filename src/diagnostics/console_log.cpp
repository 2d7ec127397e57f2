/*
 * Formats and writes the process-wide console log. install_console_log builds one ConsoleLog
 * (filter, colour choice and an spdlog writer on standard output) under install_mutex, then
 * publishes its address through the atomic pointer. log_enabled and log_event read that pointer
 * without a lock and drop every event until it is set. log_event checks the filter, builds the
 * whole line with format_log_line and hands the finished text to spdlog.
 */
#include "diagnostics/console_log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "text/quoted.hpp"
#include "text/rfc3339.hpp"

namespace qm::diagnostics {
namespace {

// Filled in completely before its address is stored in installed, and only read afterwards.
struct ConsoleLog {
  LogFilter filter;
  bool colour = true;
  std::shared_ptr<spdlog::logger> writer;
};

// Set once by install_console_log and never replaced, so readers need no lock.
std::atomic<const ConsoleLog*> installed{nullptr};
std::mutex install_mutex;

// The sequence written before the level name when colour is on; a level value outside the enum
// gets none.
std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "\x1b[35m";
    case LogLevel::debug:
      return "\x1b[34m";
    case LogLevel::info:
      return "\x1b[32m";
    case LogLevel::warn:
      return "\x1b[33m";
    case LogLevel::error:
      return "\x1b[31m";
  }
  return "";
}

// Dim wraps the time, the target and each '=', italic wraps field names; every one is closed by
// kReset.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

LogField LogField::display(std::string_view name, std::string value) {
  return LogField{name, std::move(value)};
}

LogField LogField::text(std::string_view name, std::string_view value) {
  return LogField{name, text::quoted_text(value)};
}

LogField LogField::number(std::string_view name, std::uint64_t value) {
  return LogField{name, std::to_string(value)};
}

std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields, bool colour) {
  const auto time = text::UtcTime::from_time_point(at);
  // A fixed six-digit fraction keeps the columns aligned from line to line.
  std::string stamp = text::format_rfc3339(text::UtcTime{time.seconds, 0});
  stamp.pop_back();  // the "Z", put back after the fraction
  // Adding a million and dropping the leading digit zero-pads the microseconds: 123456789 ns gives
  // 123456, so "1123456" becomes "123456"; 5000 ns gives "000005".
  const auto micros = std::to_string(1'000'000 + time.nanoseconds / 1000).substr(1);
  stamp += "." + micros + "Z";

  std::string line;
  line.reserve(128);
  const auto name = log_level_name(level);
  if (colour) line += kDim;
  line += stamp;
  if (colour) line += kReset;
  line += ' ';
  // Right-aligns the level word in five columns: "INFO" and "WARN" get one leading space, "ERROR"
  // none.
  if (name.size() < 5) line.append(5 - name.size(), ' ');
  if (colour) line += level_colour(level);
  line += name;
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += kDim;
  line += target;
  line += ':';
  if (colour) line += kReset;
  line += ' ';
  line += message;
  // Fields follow in the order given, each as name=value with the value exactly as already
  // rendered.
  for (const auto& field : fields) {
    line += ' ';
    if (colour) line += kItalic;
    line += field.name;
    if (colour) line += kReset;
    if (colour) line += kDim;
    line += '=';
    if (colour) line += kReset;
    line += field.value;
  }
  return line;
}

bool install_console_log(const platform::EnvLookup& env) {
  std::lock_guard lock(install_mutex);
  // A second install returns false and leaves the first log, its filter and colour choice in
  // place.
  if (installed.load() != nullptr) return false;
  auto log = std::make_unique<ConsoleLog>();
  log->filter = LogFilter::from_variable(env("QUILLMERE_LOG"));
  const auto no_colour = env("NO_COLOR");
  // NO_COLOR set but empty keeps colour on.
  log->colour = !(no_colour && !no_colour->empty());
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  log->writer = std::make_shared<spdlog::logger>("console", std::move(sink));
  // The line is built by format_log_line; spdlog only writes it, flushed per line so a reader
  // on a pipe sees each event at once.
  log->writer->set_pattern("%v");
  // spdlog passes every line it gets; LogFilter alone decides what is written.
  log->writer->set_level(spdlog::level::trace);
  log->writer->flush_on(spdlog::level::trace);
  installed.store(log.release());  // lives until the process ends
  return true;
}

bool log_enabled(LogLevel level, std::string_view target) {
  const auto* log = installed.load();
  return log != nullptr && log->filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  const auto* log = installed.load();
  if (log == nullptr || !log->filter.enabled(level, target)) return;
  const auto line =
      format_log_line(std::chrono::system_clock::now(), level, target, message, fields, log->colour);
  // The spdlog level here only satisfies the call; the line already carries its own level word.
  log->writer->log(spdlog::level::info, spdlog::string_view_t(line));
}

}  // namespace qm::diagnostics
