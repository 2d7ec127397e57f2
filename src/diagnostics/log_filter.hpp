#pragma once
// The console log's level filter, read from QUILLMERE_LOG: comma-separated directives, each
// either a level ("debug") that applies to every target, or "target=level", which applies to
// that target and every target below it ("quillmere_service::host" covers
// "quillmere_service::host::state"). The longest matching target wins. Levels: trace, debug,
// info, warn, error, off. Unset, empty, or any directive that does not parse: the whole filter
// is "info" (one bad directive discards the good ones beside it, so a typo never silently
// hides errors).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log_level.hpp"

namespace qm::diagnostics {

class LogFilter {
 public:
  // The filter for the variable's value (nothing when unset).
  static LogFilter from_variable(const std::optional<std::string>& value);
  // Parses the directives; nothing when any directive is bad.
  static std::optional<LogFilter> parse(std::string_view directives);
  static LogFilter info();

  bool enabled(LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    int min_rank;        // events of this rank (LogLevel order) or more severe pass
  };
  std::vector<Directive> directives_;
};

}  // namespace qm::diagnostics
