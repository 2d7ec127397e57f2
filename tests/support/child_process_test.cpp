#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "support/temp_folder.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

ChildProcessOptions shell(std::string script) {
  return {"/bin/sh", {"-c", std::move(script)}, std::nullopt, std::nullopt};
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
  ChildProcess child(shell("echo out; echo err >&2; exit 3"));

  const auto exit = child.wait_for_exit(5s);

  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_FALSE(exit->signal);
  EXPECT_TRUE(child.wait_for_stdout("out\n", 5s));
  EXPECT_TRUE(child.wait_for_stderr("err\n", 5s));
}

// The exit is reaped on one thread and the pipes are read on another: the last words of a child
// that writes and ends at once must be there as soon as its exit is.
TEST(ChildProcess, ExitIsAnsweredWithEverythingTheChildWrote) {
  for (int round = 0; round < 20; ++round) {
    ChildProcess child(shell("echo out; echo Error: Checksum >&2; exit 1"));
    const auto exit = child.wait_for_exit(5s);
    ASSERT_TRUE(exit) << "round " << round;
    EXPECT_EQ(exit->exit_code, 1);
    EXPECT_EQ(child.stdout_text(), "out\n") << "round " << round;
    EXPECT_EQ(child.stderr_text(), "Error: Checksum\n") << "round " << round;
  }
}

TEST(ChildProcess, RunsWithTheGivenEnvironmentAndFolder) {
  TempFolder folder;
  auto options = shell("echo \"$QM_PROBE\" \"$HOME\"; pwd");
  options.environment = std::vector<std::string>{"QM_PROBE=42"};
  options.working_directory = folder.path();
  ChildProcess child(options);

  ASSERT_TRUE(child.wait_for_exit(5s));
  EXPECT_TRUE(child.wait_for_stdout(folder.path().string() + "\n", 5s));
  EXPECT_EQ(child.stdout_text(), "42 \n" + folder.path().string() + "\n");
}

TEST(ChildProcess, SignalEndsARunningChildAndWaitingHasADeadline) {
  ChildProcess child(shell("echo ready; exec sleep 30"));
  ASSERT_TRUE(child.wait_for_stdout("ready", 5s));
  EXPECT_FALSE(child.wait_for_exit(50ms));

  child.send_signal(SIGTERM);
  const auto exit = child.wait_for_exit(5s);

  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_FALSE(exit->exit_code);
}

TEST(ChildProcess, MissingProgramThrows) {
  EXPECT_THROW(ChildProcess({"/nonexistent/quillmere-test-program", {}, std::nullopt, std::nullopt}),
               std::runtime_error);
}

}  // namespace
}  // namespace qm::test
