/*
 * Parses QUILLMERE_LOG directives into target and rank pairs and answers whether an event passes.
 * parse splits on commas, trims spaces and tabs, and reads each piece as a bare level or as
 * target=level. enabled then picks, among the directives whose target covers the event's target,
 * the one with the longest target.
 */
#include "diagnostics/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qm::diagnostics {
namespace {

// Rank of an event level; a directive passes events whose rank is at least its own.
int rank(LogLevel level) { return static_cast<int>(level); }
// One above error's rank 4, so no event level reaches it and an "off" directive blocks everything
// it covers.
constexpr int kOffRank = 5;

// Case-insensitive on the input only, since the table is lower case: "WARN" gives 3.
std::optional<int> parse_level(std::string_view word) {
  struct Name {
    std::string_view name;
    int rank;
  };
  static constexpr std::array<Name, 6> names{
      {{"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOffRank}}};
  for (const auto& [name, value] : names) {
    if (word.size() == name.size() && std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// Only spaces and tabs are trimmed.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Module paths: identifier characters separated by "::".
bool valid_target(std::string_view target) {
  // Accepts letters, digits, '_', ':' and '-' in any order.
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// "quillmere_service::host" covers itself and "quillmere_service::host::state", not
// "quillmere_service::hostile".
bool covers(std::string_view directive_target, std::string_view event_target) {
  if (directive_target.empty()) return true;
  if (event_target.substr(0, directive_target.size()) != directive_target) return false;
  // A prefix match must end the event target or be followed by "::": directive "a::b" against
  // "a::bc" leaves "c", so it does not cover.
  return event_target.size() == directive_target.size() ||
         event_target.substr(directive_target.size(), 2) == "::";
}

}  // namespace

LogFilter LogFilter::info() {
  LogFilter filter;
  // An empty target covers every event target.
  filter.directives_.push_back({"", rank(LogLevel::info)});
  return filter;
}

LogFilter LogFilter::from_variable(const std::optional<std::string>& value) {
  if (!value || value->empty()) return info();
  if (auto parsed = parse(*value)) return *parsed;
  return info();
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (true) {
    const auto comma = directives.find(',');
    // With no comma, substr takes the rest of the text as the last directive.
    const auto directive = trim_spaces(directives.substr(0, comma));
    // Empty pieces are skipped: "debug,,warn" yields two directives.
    if (!directive.empty()) {
      // Split at the first '=', so anything after it belongs to the level and must parse as one.
      const auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(directive);
        if (!level) return std::nullopt;
        filter.directives_.push_back({"", *level});
      } else {
        const auto target = trim_spaces(directive.substr(0, equals));
        const auto level = parse_level(trim_spaces(directive.substr(equals + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Text holding only commas and blanks is refused, and from_variable then falls back to info.
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  // The most specific directive decides; a later directive for the same target replaces an
  // earlier one. Without any matching directive the event is off.
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!covers(directive.target, target)) continue;
    // Covering targets of equal length are identical, so ">=" lets the later one win. With
    // "warn,quillmere_service::host=debug", debug at "quillmere_service::host::state" passes;
    // debug at "other" fails.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best != nullptr && best->min_rank != kOffRank && rank(level) >= best->min_rank;
}

}  // namespace qm::diagnostics
