#pragma once
// A real server on a loopback port run by two threads, and a raw socket client that sends exact
// bytes and reads answers with a deadline, so protocol tests see what goes over the wire.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/headers.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace boost::asio {
class io_context;
}

namespace qm::net::test {

// For ServerOptions::counts_as_remote: only 127.0.0.1 is local; every other loopback address
// stands for a host on the LAN, counted as itself.
std::optional<PeerAddress> outside_first_loopback(const PeerAddress& peer);

// The chunk framing of `total` body bytes in chunks of `piece` bytes, without the last chunk.
std::string chunks(std::size_t total, std::size_t piece);

class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = {}, const std::string& address = "127.0.0.1");
  ~TestServer();
  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return *io_; }
  // Set once accepting has ended, with its code.
  std::optional<std::error_code> accept_end() const;

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  struct EndState;
  std::shared_ptr<EndState> end_;
};

struct RawResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// The loopback address a client connects from, such as "127.0.0.2", so that one machine plays
// several peers.
struct SourceAddress {
  const char* ipv4;
};

class RawClient {
 public:
  // Connects to 127.0.0.1 (or ::1) on `port`; fails the test on error.
  explicit RawClient(std::uint16_t port, bool ipv6 = false);
  // Connects to 127.0.0.1 on `port` from `from`; fails the test on error. A receive buffer size
  // other than 0 is set before connecting, so that a client reading nothing soon stops the server's
  // writes.
  RawClient(std::uint16_t port, SourceAddress from, int receive_buffer_bytes = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads one answer (content-length, chunked, or until close). None when the connection closed
  // or the deadline passed first.
  std::optional<RawResponse> read_response(bool head_request = false,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Reads exactly up to `needle` appearing in what arrives; returns everything read so far.
  std::string read_until(std::string_view needle,
                         std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Reads and drops `bytes` bytes; false when the connection closed or the deadline passed first.
  bool skip(std::size_t bytes, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True when the server closes (or resets) the connection within the deadline.
  bool closed_within(std::chrono::milliseconds deadline);
  std::uint16_t local_port() const;
  void close_send();
  // Ends the connection with a reset instead of an orderly close.
  void reset();

 private:
  int fd_ = -1;
  std::string pending_;
  // Appends what arrives; false on close, error or deadline.
  bool fill(std::chrono::steady_clock::time_point until);
};

}  // namespace qm::net::test
