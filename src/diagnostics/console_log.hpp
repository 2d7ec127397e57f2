#pragma once
// Structured console log: one line per event on standard output with the time, the level, the
// target (the module path, e.g. "quillmere_service::host"), the message and name=value fields.
//
//   using qm::diagnostics::LogField;
//   qm::diagnostics::log_event(qm::diagnostics::LogLevel::info, "quillmere_service::host::state",
//                              "restored runtime scene preload completed",
//                              {LogField::number("attempted", 0), LogField::number("preloaded", 0)});
//
// A line looks like (without colour):
//   2026-01-02T03:04:05.123456Z  INFO quillmere_service::host: HalvexMR Quillmere service listening
//   authoring_address=127.0.0.1:8790 asset_address=127.0.0.1:8788
// Before install_console_log nothing is written.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "diagnostics/log_filter.hpp"
#include "diagnostics/log_level.hpp"
#include "platform/environment.hpp"

namespace qm::diagnostics {

struct LogField {
  std::string_view name;
  std::string value;  // already rendered

  // Written as is: addresses, numbers, words without spaces.
  static LogField display(std::string_view name, std::string value);
  // Written quoted with escapes, so any text stays on one line and reads back unambiguously.
  static LogField text(std::string_view name, std::string_view value);
  static LogField number(std::string_view name, std::uint64_t value);
};

// Installs the process-wide console log: filter from QUILLMERE_LOG, colour unless NO_COLOR is set
// to a non-empty value. Returns false (and changes nothing) when a console log is already installed.
bool install_console_log(const platform::EnvLookup& env);

bool log_enabled(LogLevel level, std::string_view target);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// One console line without its line break; exposed for tests.
std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields, bool colour);

}  // namespace qm::diagnostics
