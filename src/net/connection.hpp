#pragma once
// One accepted connection, shared by its session and the server's shutdown. Not for use outside
// src/net/.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <optional>

#include "net/peer_address.hpp"

namespace qm::net {

// The socket and its timer live on a strand of the connection's own; every member is only
// touched on that strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), watchdog(socket.get_executor()) {}

  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNotWaiting = std::numeric_limits<Clock::rep>::max();

  // What a connection is doing, for the choice of one to close when a newcomer needs room.
  enum class Stage : std::uint8_t { WaitingForHead, ReadingBody, InHandler, Answering, Streaming };

  boost::asio::ip::tcp::socket socket;
  const Clock::time_point accepted_at = Clock::now();
  // Waiting for the next request to start.
  std::atomic<bool> idle{false};
  // Since when it has waited for a whole request head: its accept, or the end of its last answer;
  // kNotWaiting while a request is read, handled or answered. Read, without the strand, by the
  // accept loop looking for a connection to replace.
  std::atomic<Clock::rep> head_wait_since{Clock::now().time_since_epoch().count()};
  std::atomic<bool> evicted{false};  // the accept loop asked it to close
  // Which request and which stage of it: a close decided on one value is carried out only while it
  // still holds, so a connection that has since entered its handler is kept. Read, without the
  // strand, by the accept loop.
  std::atomic<std::uint64_t> progress{0};
  void enter(Stage stage) {
    const std::uint64_t request = progress.load(std::memory_order_relaxed) >> 8;
    progress = (request << 8) | static_cast<std::uint8_t>(stage);
  }
  // A request head has arrived: a new request begins, its body being read.
  void begin_request() {
    const std::uint64_t request = (progress.load(std::memory_order_relaxed) >> 8) + 1;
    progress = (request << 8) | static_cast<std::uint8_t>(Stage::ReadingBody);
  }
  static Stage stage_of(std::uint64_t progress) { return static_cast<Stage>(progress & 0xff); }
  PeerAddress peer;  // set before it is registered
  // The peer's group when its connections are counted (remote peers); set before it is registered.
  std::optional<PeerGroup> counted_peer;
  bool streaming = false;  // writing a body that has no end of its own (event stream)
  std::list<std::weak_ptr<Connection>>::iterator registration;

  // Deadline of the I/O wait about to start or in progress: when it passes, the socket is closed
  // and the wait ends with an error. Setting one is a plain store unless it falls before the
  // timer's pending expiry, so a keep-alive request costs no timer operation of its own.
  void expires_after(std::chrono::steady_clock::duration d);
  // No I/O in progress: a handler may take as long as it likes.
  void expires_never() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // Whether a deadline closed the socket.
  bool timed_out() const { return timed_out_; }
  // Closes the socket and stops the timer (the session's last step).
  void close();

 private:
  boost::asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::optional<std::chrono::steady_clock::time_point> watchdog_expiry_;  // of the pending timer wait
  bool timed_out_ = false;

  void arm(std::chrono::steady_clock::time_point at);
  void on_watchdog();
};

}  // namespace qm::net
