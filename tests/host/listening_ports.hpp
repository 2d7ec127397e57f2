#pragma once
// Finds the TCP ports a child process listens on, from /proc: the service logs its configured
// port (0), so a test that starts it on port 0 learns the real ports this way.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

// Listening TCP ports (IPv4 and IPv6) whose sockets the process holds, sorted.
std::vector<std::uint16_t> listening_ports(pid_t pid);

// Waits until the process listens on `count` ports; empty when the deadline passes first.
std::vector<std::uint16_t> wait_for_listening_ports(pid_t pid, std::size_t count,
                                                    std::chrono::milliseconds timeout);

// One HTTP/1.1 GET on 127.0.0.1:port with Connection: close; the whole answer, or "" when the
// connection fails. Bounded by a two-second receive deadline.
std::string http_get(std::uint16_t port, const std::string& target);

// Repeats http_get until an answer comes or the deadline passes (a listener accepts into its
// backlog a moment before its server serves); "" when none came.
std::string wait_for_http_answer(std::uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout);

// A socket listening on a free 127.0.0.1 port, so that binding that port fails with EADDRINUSE.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qm::test
