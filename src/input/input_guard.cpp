#include "input/input_guard.hpp"

#include "text/sha256.hpp"

namespace qm::input {
namespace {

std::string peer_key(const net::PeerAddress& peer) {
  std::string key(1, peer.is_v4() ? '4' : '6');
  const std::size_t length = peer.is_v4() ? 4 : 16;
  key.append(reinterpret_cast<const char*>(peer.bytes.data()), length);
  return key;
}

std::string stream_key(const InputEvent& event) {
  std::string key;
  key.reserve(32 + 64);
  key.append(reinterpret_cast<const char*>(event.project_uuid.bytes().data()), 16);
  key.append(reinterpret_cast<const char*>(event.button_uuid.bytes().data()), 16);
  // A digest, so a peer's long source texts cannot grow the guard's memory.
  key += text::sha256_hex(event.source.value_or(""));
  return key;
}

}  // namespace

std::size_t InputRateLimiter::readings(const net::PeerAddress& peer) const {
  auto found = windows_.find(peer_key(peer));
  return found == windows_.end() ? 0 : found->second.size();
}

bool check_input_rate_limit(InputRateLimiter& limiter, const net::PeerAddress& peer, MonotonicTime now) {
  const MonotonicTime cutoff = now - kRateWindow;
  // Readings are appended in clock order across all peers, so the oldest of all is at the front
  // of both the shared queue and its peer's own queue.
  while (!limiter.all_.empty() && limiter.all_.front().first < cutoff) {
    auto window = limiter.windows_.find(limiter.all_.front().second);
    if (window != limiter.windows_.end()) {
      window->second.pop_front();
      if (window->second.empty()) limiter.windows_.erase(window);
    }
    limiter.all_.pop_front();
  }
  std::string key = peer_key(peer);
  auto window = limiter.windows_.find(key);
  const std::size_t counted = window == limiter.windows_.end() ? 0 : window->second.size();
  if (counted >= limiter.limit_) return false;
  if (window == limiter.windows_.end())
    window = limiter.windows_.emplace(key, std::deque<MonotonicTime>{}).first;
  window->second.push_back(now);
  limiter.all_.emplace_back(now, std::move(key));
  return true;
}

Expected<bool, InputGuardError> check_input_event_guard(InputEventGuard& guard, const InputEvent& event,
                                                        MonotonicTime now) {
  const MonotonicTime cutoff = now - kGuardMemory;
  while (!guard.event_order_.empty() && guard.event_order_.front().first < cutoff) {
    auto found = guard.by_event_id_.find(guard.event_order_.front().second);
    if (found != guard.by_event_id_.end() && found->second.seen_at < cutoff) guard.by_event_id_.erase(found);
    guard.event_order_.pop_front();
  }
  while (!guard.stream_order_.empty() && guard.stream_order_.front().first < cutoff) {
    auto found = guard.last_sequence_.find(guard.stream_order_.front().second);
    // A stream written again since keeps its newer entry.
    if (found != guard.last_sequence_.end() && found->second.seen_at < cutoff)
      guard.last_sequence_.erase(found);
    guard.stream_order_.pop_front();
  }

  std::string fingerprint = input_event_fingerprint(event);
  if (auto seen = guard.by_event_id_.find(event.event_id); seen != guard.by_event_id_.end()) {
    if (seen->second.fingerprint == fingerprint) return true;
    return Unexpected(InputGuardError::EventIdReused);
  }
  std::string stream = stream_key(event);
  auto last = guard.last_sequence_.find(stream);
  if (last != guard.last_sequence_.end() && event.sequence <= last->second.sequence) {
    return Unexpected(InputGuardError::SequenceStale);
  }
  guard.by_event_id_[event.event_id] = InputEventGuard::Seen{std::move(fingerprint), now};
  guard.event_order_.emplace_back(now, event.event_id);
  if (last == guard.last_sequence_.end()) {
    guard.last_sequence_.emplace(stream, InputEventGuard::LastSequence{event.sequence, now});
  } else {
    last->second = InputEventGuard::LastSequence{event.sequence, now};
  }
  guard.stream_order_.emplace_back(now, std::move(stream));
  return false;
}

}  // namespace qm::input
