#include "optimization/snapshot_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/child_processes.hpp"
#include "platform/regular_file.hpp"
#include "text/sha256.hpp"

extern char** environ;

namespace qm::optimization {

namespace fs = std::filesystem;

namespace {

using Failure = Unexpected<RunError>;

constexpr std::chrono::milliseconds kPollInterval{50};

RunError system_error(int code) { return RunError{std::strerror(code)}; }
RunError error_text(std::string text) { return RunError{std::move(text)}; }

Expected<std::string, RunError> read_whole(const fs::path& path) {
  auto bytes = platform::read_regular_file(path);
  if (!bytes) return Failure(RunError{bytes.error().message()});
  return std::move(bytes).value();
}

Expected<void, RunError> write_whole(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto written = platform::write_whole_file(path, bytes, mode);
  if (!written) return Failure(RunError{written.error().message()});
  return {};
}

Expected<void, RunError> create_folder(const fs::path& path, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Failure(error_text(ec.message()));
  fs::permissions(path, perms, ec);
  if (ec) return Failure(error_text(ec.message()));
  return {};
}

// Kills the whole group while the child is not yet reaped (so its id cannot name another group),
// then reaps it, then ends what left the group and came to the service as the run ended (a
// process in a session of its own).
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  platform::reap_recorded_child(pid);
  platform::end_inherited_children();
}

}  // namespace

std::vector<char*> optimizer_environment(char** environment) {
  std::vector<char*> kept;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.substr(0, text.find('=')).find("TOKEN") == std::string_view::npos) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

Expected<OptimizationMetrics, RunError> run_optimizer_in_snapshot(
    const OptimizerCommand& command, const fs::path& source_copy, const fs::path& work_folder,
    const OptimizationProfile& profile, const std::atomic<bool>& cancel, const std::atomic<bool>* stop) {
  if (auto made = create_folder(work_folder, fs::perms::owner_all); !made) return Failure(made.error());
  const fs::path snapshot = work_folder / "immutable-snapshot";
  if (auto made = create_folder(snapshot, fs::perms::owner_all); !made) return Failure(made.error());

  auto first = read_whole(source_copy);
  if (!first) return Failure(first.error());
  auto second = read_whole(source_copy);
  if (!second) return Failure(second.error());
  if (text::sha256_hex(*first) != text::sha256_hex(*second)) {
    return Failure(error_text("source changed while creating optimizer snapshot"));
  }
  const fs::path snapshot_source = snapshot / "source.glb";
  if (auto wrote = write_whole(snapshot_source, *first, 0400); !wrote) return Failure(wrote.error());

  auto executable = read_whole(command.resolved);
  if (!executable) return Failure(executable.error());
  if (text::sha256_hex(*executable) != command.executable_sha256) {
    return Failure(error_text("optimizer executable changed after identity capture"));
  }
  const fs::path program = snapshot / "optimizer-executable";
  if (auto wrote = write_whole(program, *executable, 0500); !wrote) return Failure(wrote.error());
  executable->clear();

  const fs::path config = work_folder / "optimization-config.json";
  if (auto wrote = write_whole(config, write_optimization_config_json(profile), 0600); !wrote) {
    return Failure(wrote.error());
  }
  const fs::path metrics_path = work_folder / "metrics.json";

  // Everything the child needs is made before fork: after it only async-signal-safe calls run.
  std::vector<std::string> args = {program.string(), "--source",           snapshot_source.string(),
                                   "--output",       work_folder.string(), "--config",
                                   config.string(),  "--metrics",          metrics_path.string()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = optimizer_environment(environ);

  int start_pipe[2];
  if (::pipe2(start_pipe, O_CLOEXEC) != 0) return Failure(system_error(errno));
  const pid_t pid = platform::fork_recorded_child();
  if (pid < 0) {
    const int code = errno;
    ::close(start_pipe[0]);
    ::close(start_pipe[1]);
    return Failure(error_text(std::string("optimizer could not start: ") + std::strerror(code)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // While the run lives, what it orphans stays under it rather than reach the service, where
    // another run's end would sweep it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    // Every descriptor but the three and the start report goes.
    const int report = start_pipe[1];
    if (report > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    const int code = errno;
    [[maybe_unused]] auto ignored = ::write(report, &code, sizeof code);
    ::_exit(127);
  }
  // Also from here, so the group exists before any kill of it.
  ::setpgid(pid, pid);
  ::close(start_pipe[1]);
  int start_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(start_pipe[0], &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  ::close(start_pipe[0]);
  if (got == sizeof start_error) {
    kill_group_and_reap(pid);
    return Failure(error_text(std::string("optimizer could not start: ") + std::strerror(start_error)));
  }

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (cancel.load()) {
      kill_group_and_reap(pid);
      return Failure(error_text(kCancelledText));
    }
    if (stop != nullptr && stop->load()) {
      kill_group_and_reap(pid);
      return Failure(error_text(kStoppedText));
    }
    if (std::chrono::steady_clock::now() - started > command.timeout) {
      kill_group_and_reap(pid);
      return Failure(error_text("optimizer timed out"));
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      kill_group_and_reap(pid);
      return Failure(system_error(code));
    }
    if (info.si_pid == 0) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    // Ended: whatever it left running in its group goes with it.
    kill_group_and_reap(pid);
    if (info.si_code != CLD_EXITED || info.si_status != 0) return Failure(error_text("optimizer failed"));
    break;
  }

  auto metrics_text = read_whole(metrics_path);
  if (!metrics_text) return Failure(metrics_text.error());
  auto metrics = OptimizationMetrics::from_json(*metrics_text);
  if (!metrics) return Failure(error_text("optimizer produced invalid metrics"));
  return std::move(metrics).value();
}

}  // namespace qm::optimization
