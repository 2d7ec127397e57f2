#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::test {

struct ChildProcess::State {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int wake_read = -1;  // lets the destructor stop the reader even if a grandchild keeps a pipe open
  int wake_write = -1;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool output_ended = false;  // both pipes reached their end (or the reader stopped)
  std::optional<ChildExit> exit;

  std::thread reader;
  std::thread waiter;
};

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void read_pipes(ChildProcess::State& state) {
  bool out_open = true;
  bool err_open = true;
  char buffer[4096];
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? state.stdout_fd : -1, POLLIN, 0},
                     {err_open ? state.stderr_fd : -1, POLLIN, 0},
                     {state.wake_read, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      std::lock_guard lock(state.mutex);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? state.out : state.err).append(buffer, static_cast<std::size_t>(n));
      }
      state.changed.notify_all();
    }
  }
}

void read_output(ChildProcess::State& state) {
  read_pipes(state);
  std::lock_guard lock(state.mutex);
  state.output_ended = true;
  state.changed.notify_all();
}

// Waits without reaping first, then reaps under the lock, so send_signal never hits a pid that
// the system has already handed to another process.
void wait_child(ChildProcess::State& state) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return;
  }
  std::lock_guard lock(state.mutex);
  int status = 0;
  ::waitpid(state.pid, &status, 0);
  ChildExit exit;
  if (WIFEXITED(status)) exit.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  state.exit = exit;
  state.changed.notify_all();
}

}  // namespace

ChildProcess::ChildProcess(ChildProcessOptions options) : state_(std::make_unique<State>()) {
  int out_pipe[2];
  int err_pipe[2];
  int wake_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(wake_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("could not create pipes");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());

  std::vector<std::string> arguments{options.program.string()};
  arguments.insert(arguments.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (auto& entry : *options.environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  const bool search = options.program.string().find('/') == std::string::npos;
  char** environment = options.environment ? envp.data() : environ;
  const int spawned = search
                          ? ::posix_spawnp(&state_->pid, argv[0], &actions, nullptr, argv.data(), environment)
                          : ::posix_spawn(&state_->pid, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  state_->stdout_fd = out_pipe[0];
  state_->stderr_fd = err_pipe[0];
  state_->wake_read = wake_pipe[0];
  state_->wake_write = wake_pipe[1];
  if (spawned != 0) {
    close_fd(state_->stdout_fd);
    close_fd(state_->stderr_fd);
    close_fd(state_->wake_read);
    close_fd(state_->wake_write);
    throw std::runtime_error("could not start " + options.program.string() + ": " + std::strerror(spawned));
  }
  state_->reader = std::thread(read_output, std::ref(*state_));
  state_->waiter = std::thread(wait_child, std::ref(*state_));
}

ChildProcess::~ChildProcess() {
  bool running;
  {
    std::lock_guard lock(state_->mutex);
    running = !state_->exit.has_value();
  }
  if (running) ::kill(state_->pid, SIGKILL);
  state_->waiter.join();
  const char wake = 1;
  (void)!::write(state_->wake_write, &wake, 1);
  state_->reader.join();
  close_fd(state_->stdout_fd);
  close_fd(state_->stderr_fd);
  close_fd(state_->wake_read);
  close_fd(state_->wake_write);
}

pid_t ChildProcess::pid() const { return state_->pid; }

void ChildProcess::send_signal(int signal_number) const {
  std::lock_guard lock(state_->mutex);
  // Once reaped the pid may belong to another process.
  if (!state_->exit) ::kill(state_->pid, signal_number);
}

std::optional<ChildExit> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_until(lock, until, [&] { return state_->exit.has_value(); })) return std::nullopt;
  // The exit can be seen before the last output is read: wait for the pipes to end as well, so
  // what the child wrote is all there. Something it started may hold them open; then the deadline ends
  // this wait and the exit is answered anyway.
  state_->changed.wait_until(lock, until, [&] { return state_->output_ended; });
  return state_->exit;
}

bool ChildProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->out.find(needle) != std::string::npos; });
}

bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->err.find(needle) != std::string::npos; });
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

}  // namespace qm::test
