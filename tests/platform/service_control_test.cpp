/*
 * Checks that each ServiceStatus becomes the notify text expected for it, and that a
 * ServiceManagerLink built from the environment needs a notify socket value. The parameterised
 * cases feed notify_message directly. The link tests pass a lambda in place of the environment
 * lookup, so no real variable is read.
 */
#include "platform/service_control.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm::platform {
namespace {

// Builds a stopped status that carries optional failure text and an optional errno, for the cases
// that end with a failure.
ServiceStatus stopped_after(std::optional<std::string> text, std::optional<int> code) {
  auto status = ServiceStatus::of(ServiceState::stopped);
  status.failure_text = std::move(text);
  status.failure_errno = code;
  return status;
}

struct MessageCase {
  const char* name;
  ServiceStatus status;
  std::string message;
};

class NotifyMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(NotifyMessage, SpeaksTheProtocol) { EXPECT_EQ(notify_message(GetParam().status), GetParam().message); }

// A start_pending status also asks for more time: 20000000 microseconds, which is 20 s. Without an
// errno no ERRNO line follows. In the last case every line break character becomes a space, so the
// trailing "\r\n" leaves two spaces and the text stays one STATUS assignment.
INSTANTIATE_TEST_SUITE_P(
    States, NotifyMessage,
    ::testing::Values(
        MessageCase{"StartPendingExtendsByTheWaitHint", ServiceStatus::of(ServiceState::start_pending),
                    "STATUS=starting\nEXTEND_TIMEOUT_USEC=20000000"},
        MessageCase{"Running", ServiceStatus::of(ServiceState::running), "READY=1"},
        MessageCase{"StopPending", ServiceStatus::of(ServiceState::stop_pending), "STOPPING=1"},
        MessageCase{"StoppedCleanly", ServiceStatus::of(ServiceState::stopped), "STATUS=stopped"},
        MessageCase{"StoppedWithErrno", stopped_after("Address already in use (os error 98)", 98),
                    "STATUS=Address already in use (os error 98)\nERRNO=98"},
        MessageCase{"MultiLineTextStaysOneAssignment",
                    stopped_after("Usage: x\nRun with --help\r\n", std::nullopt),
                    "STATUS=Usage: x Run with --help  "}),
    [](const auto& info) { return std::string(info.param.name); });

// An unset variable and an empty one are refused alike, both with ENOTCONN.
TEST(ServiceManagerLink, NeedsANotifySocket) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto link = ServiceManagerLink::from_environment([&](const std::string&) { return value; });
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().value(), ENOTCONN);
  }
}

// A path that does not exist still makes a link. The failure shows only when report runs, as
// ENOENT.
TEST(ServiceManagerLink, ReportToAMissingSocketFails) {
  auto link = ServiceManagerLink::from_environment(
      [](const std::string&) { return std::optional<std::string>("/nonexistent/qm-notify"); });
  ASSERT_TRUE(link);
  EXPECT_EQ(link->report(ServiceStatus::of(ServiceState::running)).value(), ENOENT);
}

}  // namespace
}  // namespace qm::platform
