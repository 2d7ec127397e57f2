#pragma once
// Real-HTTP harness for the authoring router: the router served on 127.0.0.1 and ::1 (port 0),
// a clock the test steps by hand, the application state built from an empty data folder, and a
// blocking client that can connect from any 127.0.0.0/8 source address.
//
// A test cannot connect from a LAN address, so the harness (and only the harness) lets a request
// name the peer the router sees with the header x-test-peer; without it the router sees the real
// TCP peer. Production servers have no such seam.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "http/security.hpp"
#include "net/headers.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "support/temp_folder.hpp"

namespace boost::asio {
class io_context;
}

namespace qm::http::test {

inline constexpr std::string_view kNativeToken = "native-token-0123456789abcdef-0123456789";  // 40 bytes
inline constexpr std::string_view kTestPeerHeader = "x-test-peer";
// The configured native token as a request shows it, and a peer outside loopback.
inline const net::Header kToken{"x-quillmere-native-token", std::string(kNativeToken)};
inline const net::Header kLanPeer{std::string(kTestPeerHeader), "192.168.1.20"};

// A monotonic clock that moves only when told to; safe to read from the server's threads.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const;
  void advance(std::chrono::steady_clock::duration by);
  MonotonicClock function() const;

 private:
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(1'000'000'000);
};

// The application state over a fresh empty data folder; `native_token` becomes the
// QUILLMERE_ADMIN_NATIVE_TOKEN the state reads.
class TestState {
 public:
  explicit TestState(std::optional<std::string> native_token = std::string(kNativeToken),
                     std::optional<std::filesystem::path> authoring_dir = std::nullopt,
                     std::optional<std::filesystem::path> ifx_path = std::nullopt);
  const std::filesystem::path& data_dir() const { return data_dir_.path(); }
  const app_state::AppState& state() const { return *state_; }
  AdminAccess access(const ManualClock& clock, std::uint16_t authoring_port = 8790) const;

 private:
  qm::test::TempFolder data_dir_;
  std::unique_ptr<app_state::AppState> state_;
};

// Serves a router built by `make_router` (called once per listener, with the port of the
// 127.0.0.1 listener, after both are bound) on 127.0.0.1 and on ::1.
class AuthoringServer {
 public:
  explicit AuthoringServer(const std::function<net::Router(std::uint16_t v4_port)>& make_router);
  ~AuthoringServer();
  std::uint16_t v4_port() const { return v4_port_; }
  std::uint16_t v6_port() const { return v6_port_; }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::shared_ptr<net::Server>> servers_;
  std::vector<std::thread> threads_;
  std::uint16_t v4_port_ = 0;
  std::uint16_t v6_port_ = 0;
};

struct Answer {
  unsigned status = 0;
  net::Headers headers;
  std::string body;
};

struct Call {
  Call(std::string method, std::string target, std::vector<net::Header> headers = {}, std::string body = {},
       bool chunked = false)
      : method(std::move(method)),
        target(std::move(target)),
        headers(std::move(headers)),
        body(std::move(body)),
        chunked(chunked) {}

  std::string method;
  std::string target;
  std::vector<net::Header> headers;
  std::string body;
  bool chunked;  // send the body chunked, without Content-Length
};

// Where a call goes from: a local address the socket binds to before connecting ("127.0.0.1",
// "127.45.6.7", "::1").
struct From {
  std::string source_ip = "127.0.0.1";
};

// One request on a fresh connection (Connection: close), the answer read to the end. Fails the
// test (status 0) when nothing comes back within 5 s.
Answer send(const AuthoringServer& server, const Call& call, const From& from = {});

}  // namespace qm::http::test
