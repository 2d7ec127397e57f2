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

// A process in a session of its own that waits to be killed, out of the run's process group by the
// time this returns; its pid, or -1. When `orphaned`, a middle process that starts it has exited
// and been reaped, so it has been handed to its new parent already.
pid_t start_waiting_process(bool orphaned) {
  int started[2];
  if (::pipe(started) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::setsid();
    if (!orphaned || ::fork() == 0) {
      const pid_t self = ::getpid();
      [[maybe_unused]] auto written = ::write(started[1], &self, sizeof self);
      wait_to_be_killed();
    }
    ::_exit(0);
  }
  ::close(started[1]);
  pid_t waiting = -1;
  if (::read(started[0], &waiting, sizeof waiting) != static_cast<ssize_t>(sizeof waiting)) waiting = -1;
  ::close(started[0]);
  int status = 0;
  if (orphaned && ::waitpid(child, &status, 0) != child) return -1;
  return waiting;
}

}  // namespace

int main() {
  const char* report_path = std::getenv("QM_ORPHAN_REPORT");
  if (report_path == nullptr) return 2;
  // The service makes each run the reaper of what the run orphans while it lives. Giving that up
  // sends the orphan on to the next reaper up at once, so where it went can be read while the run
  // still goes, before the sweep at the run's end ends it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL) != 0) return 3;
  const pid_t orphan = start_waiting_process(true);
  if (orphan < 0) return 4;
  const pid_t parent = parent_of(orphan);
  const pid_t leftover = start_waiting_process(false);
  if (leftover < 0) return 5;
  std::ofstream(report_path) << orphan << ' ' << parent << ' ' << leftover << '\n';
  return 1;
}
