#pragma once
// One accepted connection, shared by its session and the server's shutdown. Not for use outside
// src/net/.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "net/admission.hpp"
#include "net/peer_address.hpp"

namespace qm::net {

struct Newcomer;

// The socket and its timer live on a strand of the connection's own; a member is only touched on
// that strand unless its comment says otherwise.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), watchdog(socket.get_executor()) {}

  using Clock = std::chrono::steady_clock;
  using Stage = ConnectionStage;

  boost::asio::ip::tcp::socket socket;
  // Waiting for the next request to start.
  std::atomic<bool> idle{false};

  // Which request and which stage of it. A close decided on one value is carried out only while it
  // still holds, so a connection that has since moved on (a head completed, a handler entered) is
  // kept. Read, without the strand, by the accept loop, after `since` and `moved` were written.
  std::atomic<std::uint64_t> progress{0};
  // Since when it has waited for a head (its start, or the end of its last answer), or since when
  // its body or answer has run; on the server's admission clock.
  std::atomic<Clock::rep> since{0};
  // Bytes of the body read, or of the answer the socket took, since `since`.
  std::atomic<std::uint64_t> moved{0};

  // The server's admission clock, when it has one of its own; set before it is registered.
  const std::function<Clock::time_point()>* clock = nullptr;
  Clock::time_point now() const { return clock && *clock ? (*clock)() : Clock::now(); }

  void enter(Stage stage) {
    const std::uint64_t request = progress.load(std::memory_order_relaxed) >> 8;
    publish((request << 8) | static_cast<std::uint8_t>(stage));
  }
  // A request head has arrived: a new request begins, its body being read.
  void begin_request() {
    const std::uint64_t request = (progress.load(std::memory_order_relaxed) >> 8) + 1;
    publish((request << 8) | static_cast<std::uint8_t>(Stage::ReadingBody));
  }
  void count_moved(std::size_t bytes) {
    moved.store(moved.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }
  static Stage stage_of(std::uint64_t progress) { return static_cast<Stage>(progress & 0xff); }
  // How many requests have begun on it.
  static std::uint64_t request_of(std::uint64_t progress) { return progress >> 8; }

  PeerAddress peer;  // set before it is registered
  // The peer's group when its connections are counted (remote peers); set before it is registered.
  std::optional<PeerGroup> counted_peer;
  bool streaming = false;  // writing a body that has no end of its own (event stream)
  // Reading a request head of which a byte has arrived: past the wait of an idle connection.
  bool reading_head = false;
  // How it gives way for a newcomer promised its place (net/hand_over.hpp).
  GiveWay give_way = GiveWay::No;
  // With GiveWay::AfterThisRequest, when a request still arriving, head and body, must be whole
  // (steady clock).
  std::chrono::steady_clock::time_point request_deadline = std::chrono::steady_clock::time_point::max();
  // Ends the wait of the newcomer promised its place (net/hand_over.hpp).
  std::optional<boost::asio::steady_timer> promise_bound;

  // Guarded by the server's mutex, not the strand.
  std::list<std::weak_ptr<Connection>>::iterator registration;
  // The newcomer promised its place, which starts in it once its session has ended.
  std::shared_ptr<Newcomer> successor;

  // Deadline of the I/O wait about to start or in progress: when it passes, the socket is closed
  // and the wait ends with an error. Setting one is a plain store unless it falls before the
  // timer's pending expiry, so a keep-alive request costs no timer operation of its own.
  void expires_after(std::chrono::steady_clock::duration d);
  // Brings the deadline of the wait in progress forward to `at`, if that is sooner.
  void expires_by(std::chrono::steady_clock::time_point at);
  // No I/O in progress: a handler may take as long as it likes.
  void expires_never() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // Whether a deadline closed the socket.
  bool timed_out() const { return timed_out_; }
  // Closes the socket and stops the timer (the session's last step).
  void close();
  // Bytes the socket took that the peer has not acknowledged yet; none once it is closed. Safe
  // from any thread.
  std::optional<std::uint64_t> unacknowledged_bytes();

 private:
  boost::asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::optional<std::chrono::steady_clock::time_point> watchdog_expiry_;  // of the pending timer wait
  bool timed_out_ = false;
  // Held while the socket is closed, and while another thread asks the kernel about it, so that
  // the descriptor asked about is still this connection's.
  std::mutex descriptor_mutex_;

  void arm(std::chrono::steady_clock::time_point at);
  void on_watchdog();

  void publish(std::uint64_t next) {
    since.store(now().time_since_epoch().count(), std::memory_order_relaxed);
    moved.store(0, std::memory_order_relaxed);
    progress.store(next, std::memory_order_release);
  }
};

}  // namespace qm::net
