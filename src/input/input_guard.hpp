#pragma once
// The two in-memory protections of the input road: a sliding one-minute rate window per peer
// address, and the replay guard that remembers accepted events for 600 seconds.
//
//   bool allowed = check_input_rate_limit(limiter, peer, clock_now);
//   auto verdict = check_input_event_guard(guard, event, clock_now);  // replay flag or error
//
// Both run on the monotonic clock: a step of the wall clock can neither replay nor block presses.
// The caller holds the structure's mutex for the whole call.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "expected/expected.hpp"
#include "input/input_event.hpp"
#include "net/peer_address.hpp"

namespace qm::input {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::chrono::seconds kGuardMemory{600};

class InputRateLimiter {
 public:
  explicit InputRateLimiter(std::uint64_t limit_per_minute) : limit_(limit_per_minute) {}

  std::uint64_t limit() const { return limit_; }
  // Peers with at least one reading inside the window; a window that empties is dropped.
  std::size_t peers() const { return windows_.size(); }
  std::size_t readings(const net::PeerAddress& peer) const;

 private:
  friend bool check_input_rate_limit(InputRateLimiter&, const net::PeerAddress&, MonotonicTime);
  std::uint64_t limit_;
  // Keyed by family and address bytes, never the port.
  std::unordered_map<std::string, std::deque<MonotonicTime>> windows_;
  // Every counted reading with its peer, oldest first, so stale readings of peers that stopped
  // sending are dropped too.
  std::deque<std::pair<MonotonicTime, std::string>> all_;
};

// Drops readings older than 60 seconds (one exactly 60 seconds old stays); refuses when the peer
// already has `limit` readings left, else counts this one.
bool check_input_rate_limit(InputRateLimiter& limiter, const net::PeerAddress& peer, MonotonicTime now);

enum class InputGuardError { EventIdReused, SequenceStale };

class InputEventGuard {
 public:
  std::size_t remembered_events() const { return by_event_id_.size(); }
  std::size_t remembered_streams() const { return last_sequence_.size(); }

 private:
  friend Expected<bool, InputGuardError> check_input_event_guard(InputEventGuard&, const InputEvent&,
                                                                 MonotonicTime);
  struct Seen {
    std::string fingerprint;
    MonotonicTime seen_at;
  };
  struct LastSequence {
    std::uint64_t sequence = 0;
    MonotonicTime seen_at;
  };
  std::unordered_map<text::Uuid, Seen> by_event_id_;
  // Keyed by project and button bytes and the digest of the source text (empty when none).
  std::unordered_map<std::string, LastSequence> last_sequence_;
  // Insertion order, oldest first, for expiry without a scan of every entry.
  std::deque<std::pair<MonotonicTime, text::Uuid>> event_order_;
  std::deque<std::pair<MonotonicTime, std::string>> stream_order_;
};

// Forgets entries older than 600 seconds (one exactly 600 seconds old stays), then: a remembered
// eventId with the same fingerprint is a replay (true); with another fingerprint EventIdReused; a
// sequence not above the stream's last is SequenceStale; else the event is remembered (false).
Expected<bool, InputGuardError> check_input_event_guard(InputEventGuard& guard, const InputEvent& event,
                                                        MonotonicTime now);

}  // namespace qm::input
