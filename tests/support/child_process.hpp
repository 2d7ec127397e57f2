#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

struct ChildProcessOptions {
  std::filesystem::path program;  // run as given (no PATH search unless it has no slash)
  std::vector<std::string> args;  // without the program itself
  // "NAME=value" entries replacing the environment; the test's own environment when absent.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
};

struct ChildExit {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
};

// A child process with captured standard output and error (standard input is /dev/null).
// Waiting always has a deadline; a child still running when the object goes away is killed.
class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(ChildProcessOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  void send_signal(int signal_number) const;

  // The exit, or nullopt when the child is still running at the timeout. Once it answers the exit,
  // everything the child wrote is captured (unless a process it started keeps its output open).
  std::optional<ChildExit> wait_for_exit(std::chrono::milliseconds timeout);
  // Waits until standard output (or error) holds `needle`; false when the timeout passes first.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);

  std::string stdout_text() const;  // everything captured so far
  std::string stderr_text() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qm::test
