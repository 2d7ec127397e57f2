// An optimizer stand-in that leaves two processes behind in sessions of their own (which no kill of
// its process group reaches), writes "ORPHAN PARENT LEFTOVER" to the file QM_ORPHAN_REPORT names,
// and fails. ORPHAN is orphaned while the run still goes, PARENT is the process it went to, and
// LEFTOVER is still running when the stand-in exits. The service's arguments are ignored.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The parent in /proc/<pid>/stat: "pid (name) state ppid ...".
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 4 > line.size()) return -1;
  return static_cast<pid_t>(std::atol(line.c_str() + name_end + 4));
}

[[noreturn]] void wait_to_be_killed() {
  for (;;) ::pause();
}

}  // namespace

int main() {
  const char* report_path = std::getenv("QM_ORPHAN_REPORT");
  if (report_path == nullptr) return 2;
  // The service makes each run the reaper of what the run orphans while it lives. Giving that up
  // sends the orphan on to the next reaper up at once, so where it went can be read while the run
  // still goes, before the sweep at the run's end ends it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL) != 0) return 3;

  int started[2];
  if (::pipe(started) != 0) return 4;
  const pid_t middle = ::fork();
  if (middle < 0) return 5;
  if (middle == 0) {
    ::setsid();
    const pid_t orphan = ::fork();
    if (orphan == 0) wait_to_be_killed();
    [[maybe_unused]] auto written = ::write(started[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(started[1]);
  pid_t orphan = -1;
  if (::read(started[0], &orphan, sizeof orphan) != static_cast<ssize_t>(sizeof orphan) || orphan <= 0) return 6;
  // Reaped, its child has been handed to its new parent.
  int status = 0;
  if (::waitpid(middle, &status, 0) != middle) return 7;
  const pid_t parent = parent_of(orphan);

  int left[2];
  if (::pipe(left) != 0) return 8;
  const pid_t leftover = ::fork();
  if (leftover < 0) return 9;
  if (leftover == 0) {
    ::setsid();
    [[maybe_unused]] auto written = ::write(left[1], "s", 1);
    wait_to_be_killed();
  }
  // Out of the group before the run ends, or the kill of the group would end it instead.
  ::close(left[1]);
  char session = 0;
  if (::read(left[0], &session, 1) != 1) return 10;
  std::ofstream(report_path) << orphan << ' ' << parent << ' ' << leftover << '\n';
  return 1;
}
