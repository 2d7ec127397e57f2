#include "dispatch/scene_preloader.hpp"

#include "diagnostics/console_log.hpp"
#include "text/quoted.hpp"

namespace qm::dispatch {

void log_scene_preload_outcome(const RuntimePreloadOutcome& outcome) {
  using diagnostics::LogField;
  constexpr std::string_view kTarget = "quillmere_service::host::state";
  if (outcome.failures.empty()) {
    diagnostics::log_event(
        diagnostics::LogLevel::info, kTarget, "restored runtime scene preload completed",
        {LogField::number("attempted", outcome.attempted), LogField::number("preloaded", outcome.preloaded)});
    return;
  }
  std::string failures = "[";
  for (std::size_t i = 0; i < outcome.failures.size(); ++i) {
    if (i > 0) failures += ", ";
    failures += "(" + text::debug_quoted(outcome.failures[i].first) + ", " +
                text::debug_quoted(outcome.failures[i].second) + ")";
  }
  failures += "]";
  diagnostics::log_event(
      diagnostics::LogLevel::warn, kTarget, "restored runtime scene preload completed with failures",
      {LogField::number("attempted", outcome.attempted), LogField::number("preloaded", outcome.preloaded),
       LogField::display("failures", std::move(failures))});
}

}  // namespace qm::dispatch
