#pragma once

#include <string_view>

namespace qm::diagnostics {

// Console log levels, least to most severe.
enum class LogLevel { trace, debug, info, warn, error };

// The upper-case name written in a console line ("INFO").
std::string_view log_level_name(LogLevel level);

}  // namespace qm::diagnostics
