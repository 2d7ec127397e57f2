#pragma once
// The kill of a crash test: a child saves in a loop and reports each revision it saved through a
// pipe; it is killed a random moment after its first save (mid-write, mid-rename, wherever it
// happens to be). Gives the last revision the child reported, or none after a test failure.
//
//   auto reported = test::kill_a_saver_at_random(random, [&](int report_fd) { save_loop(path, report_fd); });

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

namespace qm::test {

// `save_loop` runs in the child and never returns.
inline std::optional<std::uint64_t> kill_a_saver_at_random(
    std::mt19937& random, const std::function<void(int report_fd)>& save_loop) {
  std::uniform_int_distribution<int> pause_us(0, 1500);
  int report[2];
  if (::pipe(report) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return std::nullopt;
  }
  if (child == 0) {
    ::close(report[0]);
    save_loop(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);

  std::uint64_t reported = 0;
  const bool first = ::read(report[0], &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported);
  const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(random));
  while (first && std::chrono::steady_clock::now() < kill_at) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(child, &status, 0) == child;
  std::uint64_t later = 0;
  while (::read(report[0], &later, sizeof later) == static_cast<ssize_t>(sizeof later)) reported = later;
  ::close(report[0]);
  if (!first) {
    ADD_FAILURE() << "the saver reported no save";
    return std::nullopt;
  }
  if (!reaped || !WIFSIGNALED(status)) {
    ADD_FAILURE() << "the saver stopped by itself with status " << WEXITSTATUS(status);
    return std::nullopt;
  }
  return reported;
}

}  // namespace qm::test
