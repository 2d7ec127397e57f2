#pragma once
// Server-sent event streams. The source is asked for the next event with a deadline; when the
// deadline passes with nothing to send, a keep-alive comment goes out instead, so proxies and the
// browser see the connection alive. Frames:
//   "event: <name>\ndata: <data>\n\n"   and   ": keep-alive\n\n"
//
//   co_return event_stream_response([rx](auto deadline) -> asio::awaitable<SseNext> {
//     ... wait for the next change until `deadline` ...
//   });

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/response.hpp"

namespace qm::net {

struct SseEvent {
  std::string event;  // the "event:" field
  std::string data;   // may hold line breaks: each line becomes its own "data:" line
};

struct SseNext {
  enum class Kind { Event, Timeout, Closed };
  Kind kind = Kind::Closed;
  SseEvent event;  // for Kind::Event

  static SseNext of(SseEvent e) { return {Kind::Event, std::move(e)}; }
  static SseNext timeout() { return {Kind::Timeout, {}}; }
  static SseNext closed() { return {Kind::Closed, {}}; }
};

// Waits for the next event, giving up with Kind::Timeout at the deadline; Kind::Closed ends the
// stream. When the wait is cancelled (its client went away) it ends at once, by throwing, and
// loses no event.
using SseSource = std::function<boost::asio::awaitable<SseNext>(std::chrono::steady_clock::time_point deadline)>;

inline constexpr std::chrono::seconds kSseKeepAliveInterval{15};
inline constexpr std::string_view kSseKeepAliveFrame = ": keep-alive\n\n";

// 200, content-type "text/event-stream", cache-control "no-cache", a body without a length. The
// keep-alive timer restarts after every frame written.
Response event_stream_response(SseSource source,
                               std::chrono::steady_clock::duration keep_alive = kSseKeepAliveInterval);

std::string format_sse_event(const SseEvent& event);

}  // namespace qm::net
