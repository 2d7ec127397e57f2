#include "gltfpack_child.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::optimizer {

Expected<void, std::string> run_gltfpack(const std::filesystem::path& program,
                                         const std::filesystem::path& input,
                                         const std::filesystem::path& output) {
  const std::string program_text = program.string();
  const std::string input_text = input.string();
  const std::string output_text = output.string();
  const char* argv[] = {
      program_text.c_str(), "-i", input_text.c_str(), "-o", output_text.c_str(), "-noq", nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return Unexpected(std::string("gltfpack could not start: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execv(program_text.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, 0);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) {
      return Unexpected(std::string("gltfpack could not be awaited: ") + std::strerror(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return Unexpected(std::string("gltfpack could not start"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Unexpected(std::string("gltfpack failed"));
  return {};
}

}  // namespace qm::optimizer
