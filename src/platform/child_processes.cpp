#include "platform/child_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

namespace {

// The record of started children; a sweep reads the children of the process under it, so a child
// that is being started or has not been reaped by its own waiter is never taken for an orphan.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<pid_t>& recorded() {
  static std::set<pid_t> pids;
  return pids;
}
// One sweep at a time: an inherited child is reaped by the sweep that listed it, so its pid cannot
// be reused under another sweep's kill.
std::mutex& sweep_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The parent in /proc/<pid>/stat: "pid (name) state ppid ...", where the name may hold anything.
std::optional<pid_t> parent_of(const std::string& pid_text) {
  const std::string path = "/proc/" + pid_text + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view line(buffer, static_cast<std::size_t>(got));
  const auto name_end = line.rfind(')');
  if (name_end == std::string_view::npos || name_end + 4 > line.size()) return std::nullopt;
  std::string_view rest = line.substr(name_end + 4);  // past ") S "
  return parse_pid(rest.substr(0, rest.find(' ')));
}

// The children of `parent` as /proc lists them now.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = parse_pid(name);
    if (!pid) continue;
    if (parent_of(name) == parent) children.push_back(*pid);
  }
  return children;
}

}  // namespace

std::error_code become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) return {errno, std::generic_category()};
  return {};
}

pid_t fork_recorded_child() {
  std::unique_lock lock(record_mutex());
  const pid_t pid = ::fork();
  if (pid == 0) {
    lock.release();  // the child's copy of the lock is never used: it execs or exits
    return 0;
  }
  const int fork_error = errno;
  if (pid > 0) recorded().insert(pid);
  lock.unlock();
  errno = fork_error;
  return pid;
}

void reap_recorded_child(pid_t pid) {
  // Seen to end first without reaping, so that the pid stays this child's while it is recorded.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  const std::lock_guard lock(record_mutex());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  recorded().erase(pid);
}

void end_inherited_children() {
  const std::lock_guard sweeping(sweep_mutex());
  const pid_t self = ::getpid();
  for (;;) {
    std::vector<pid_t> inherited;
    {
      const std::lock_guard lock(record_mutex());
      for (const pid_t child : children_of(self)) {
        if (!recorded().contains(child)) inherited.push_back(child);
      }
    }
    if (inherited.empty()) return;
    for (const pid_t child : inherited) ::kill(child, SIGKILL);
    // Each one's own orphans come to this process as it dies, for the next round.
    for (const pid_t child : inherited) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace qm::platform
