/*
 * Maps each LogLevel to the upper-case word a console line shows; a value outside the enum falls
 * back to "INFO".
 */
#include "diagnostics/log_level.hpp"

namespace qm::diagnostics {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "TRACE";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace qm::diagnostics
