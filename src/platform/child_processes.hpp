#pragma once
// Child processes that leave nothing behind. The process marks itself the reaper of its orphaned
// descendants at start-up, so a grandchild that left its process group or session (setsid) becomes
// its child instead of init's and can still be ended. Children started here are recorded until
// their own waiter reaps them; every other child is such an inherited orphan, and only those are
// swept.
//
//   if (auto error = platform::become_child_subreaper()) fail_start_up(error);   // once, at start
//   const pid_t pid = platform::fork_recorded_child();
//   if (pid == 0) { /* async-signal-safe calls only */ execve(...); _exit(127); }
//   ... waitid(P_PID, pid, ..., WNOWAIT) to watch it ...
//   kill(-pid, SIGKILL);
//   platform::reap_recorded_child(pid);
//   platform::end_inherited_children();

#include <sys/types.h>

#include <system_error>

namespace qm::platform {

// Makes this process the reaper of its orphaned descendants. Before any child exists: a process
// that cannot be one must not start children, whose descendants would escape every sweep.
std::error_code become_child_subreaper();

// fork(2), with the child recorded before any sweep can see it. In the child 0 (which must make
// only async-signal-safe calls until it execs or exits), in the parent the child's pid, -1 with
// errno when there is no child.
pid_t fork_recorded_child();

// Waits for the recorded child to end, then reaps it and drops it from the record.
void reap_recorded_child(pid_t pid);

// Kills (SIGKILL) and reaps every child of this process that is not recorded, and what they leave
// orphaned in turn, until none is left.
void end_inherited_children();

}  // namespace qm::platform
