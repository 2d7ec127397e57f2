#include "diagnostics/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::diagnostics {
namespace {

struct FilterCase {
  const char* name;
  std::optional<std::string> variable;
  LogLevel level;
  const char* target;
  bool enabled;
};

class LogFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, DecidesLikeTheDirectivesSay) {
  const auto filter = LogFilter::from_variable(GetParam().variable);
  EXPECT_EQ(filter.enabled(GetParam().level, GetParam().target), GetParam().enabled);
}

constexpr const char* kHost = "quillmere_service::host";
constexpr const char* kState = "quillmere_service::host::state";

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilterTest,
    ::testing::Values(
        FilterCase{"UnsetIsInfo", std::nullopt, LogLevel::info, kHost, true},
        FilterCase{"UnsetHidesDebug", std::nullopt, LogLevel::debug, kHost, false},
        FilterCase{"EmptyIsUnset", "", LogLevel::info, kHost, true},
        FilterCase{"LevelApplies", "warn", LogLevel::info, kHost, false},
        FilterCase{"LevelAppliesAbove", "warn", LogLevel::error, kHost, true},
        FilterCase{"LevelCaseInsensitive", "DEBUG", LogLevel::debug, kHost, true},
        FilterCase{"Off", "off", LogLevel::error, kHost, false},
        FilterCase{"TargetCoversChildren", "error,quillmere_service::host=debug", LogLevel::debug, kState,
                   true},
        FilterCase{"TargetDoesNotCoverSiblingsByPrefix", "error,quillmere_service::ho=debug", LogLevel::debug,
                   kHost, false},
        FilterCase{"LongestTargetWins", "quillmere_service=error,quillmere_service::host::state=info",
                   LogLevel::info, kState, true},
        FilterCase{"LongestTargetWinsBothWays", "quillmere_service::host=off,quillmere_service=trace",
                   LogLevel::error, kState, false},
        FilterCase{"OnlyTargetDirectivesSilenceOthers", "quillmere_service::windows_service=info",
                   LogLevel::error, kHost, false},
        FilterCase{"SpacesAroundDirectives", " warn , quillmere_service::host = debug ", LogLevel::debug,
                   kHost, true},
        FilterCase{"BadLevelFallsBackToInfo", "verbose", LogLevel::info, kHost, true},
        FilterCase{"BadLevelDoesNotKeepDebug", "verbose", LogLevel::debug, kHost, false},
        FilterCase{"OneBadDirectiveDiscardsTheGoodOnes", "debug,quillmere_service::host=loud",
                   LogLevel::debug, kHost, false},
        FilterCase{"OneBadDirectiveStillShowsInfo", "error,quillmere_service::host=loud", LogLevel::info,
                   kHost, true},
        FilterCase{"BadTargetFallsBack", "bad target=debug", LogLevel::debug, kHost, false},
        FilterCase{"NotUnicodeFallsBack", "quill\xffmere=debug,error", LogLevel::info, kHost, true},
        FilterCase{"OnlyCommasFallsBack", ",,", LogLevel::info, kHost, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::diagnostics
