// Recorded children and the orphans this process inherits from them, with real forked processes.

#include "platform/child_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/wait_for.hpp"

namespace qm::platform {
namespace {

bool exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A recorded child that has ended stays for its own waiter: a sweep neither reaps nor kills it.
// The service calls it at start-up, before any child exists; these tests stand in for it.
TEST(ChildProcesses, TheProcessBecomesItsDescendantsReaper) {
  ASSERT_FALSE(become_child_subreaper());
  int subreaper = 0;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0UL, 0UL, 0UL), 0);
  EXPECT_EQ(subreaper, 1);
}

TEST(ChildProcesses, ASweepLeavesARecordedChildToItsWaiter) {
  ASSERT_FALSE(become_child_subreaper());
  const pid_t child = fork_recorded_child();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(7);
  ASSERT_TRUE(test::wait_for([&] { return is_zombie(child); }));

  end_inherited_children();

  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, child);
  EXPECT_EQ(info.si_status, 7);
  reap_recorded_child(child);
  EXPECT_FALSE(exists(child));
}

// A grandchild in a session of its own outlives its parent and comes to this process; the sweep
// ends and reaps it.
TEST(ChildProcesses, AnOrphanInANewSessionIsEndedAndReaped) {
  ASSERT_FALSE(become_child_subreaper());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = fork_recorded_child();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::fork() == 0) {
      ::setsid();
      const pid_t self = ::getpid();
      [[maybe_unused]] auto written = ::write(report[1], &self, sizeof self);
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t orphan = 0;
  ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(report[0]);
  reap_recorded_child(child);
  ASSERT_TRUE(exists(orphan));  // its parent is gone; it is this process's child now

  end_inherited_children();

  EXPECT_FALSE(exists(orphan));
  if (exists(orphan)) ::kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace qm::platform
