#include "diagnostics/console_log.hpp"

#include <gtest/gtest.h>

namespace qm::diagnostics {
namespace {

using namespace std::chrono;

// 2026-01-02T03:04:05.123456789Z
const system_clock::time_point kAt =
    sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + nanoseconds{123'456'789};

TEST(ConsoleLogLine, PlainLineCarriesTimeLevelTargetMessageAndFields) {
  const auto line =
      format_log_line(kAt, LogLevel::info, "quillmere_service::host", "HalvexMR Quillmere service listening",
                      {LogField::display("authoring_address", "127.0.0.1:0"),
                       LogField::display("asset_address", "[::1]:8788")},
                      false);
  EXPECT_EQ(line,
            "2026-01-02T03:04:05.123456Z  INFO quillmere_service::host: HalvexMR Quillmere service listening "
            "authoring_address=127.0.0.1:0 asset_address=[::1]:8788");
}

TEST(ConsoleLogLine, TextFieldsStayOnOneLine) {
  const auto line =
      format_log_line(sys_days{year{2026} / 1 / 2}, LogLevel::error, "quillmere_service::windows_service",
                      "Windows service stopped after failure",
                      {LogField::text("error", "Usage: x\n\"y\""), LogField::number("attempted", 3)}, false);
  EXPECT_EQ(
      line,
      "2026-01-02T00:00:00.000000Z ERROR quillmere_service::windows_service: Windows service stopped after "
      "failure error=\"Usage: x\\n\\\"y\\\"\" attempted=3");
}

TEST(ConsoleLogLine, ColourOnlyWhenAsked) {
  const auto coloured = format_log_line(kAt, LogLevel::warn, "t", "m", {LogField::display("a", "1")}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("WARN"), std::string::npos);
  const auto plain = format_log_line(kAt, LogLevel::warn, "t", "m", {LogField::display("a", "1")}, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace qm::diagnostics
