#pragma once
// GET /admin/changes: the authoring application's live view of every change, as server-sent
// events. Each open stream subscribes its own receiver to the change feed; it sees only what is
// published after it opened, one frame per event ("event: <kind>" and "data: <event JSON>"), and a
// keep-alive comment after each quiet spell. A stream that falls more than the feed's capacity
// behind skips the overwritten events and goes on with the oldest one still held. Closing the
// connection drops the receiver, which unsubscribes it.
//
//   table.get("/admin/changes", admin_changes_handler(state.changes));

#include <chrono>

#include "events/change_feed.hpp"
#include "net/handler.hpp"
#include "net/sse.hpp"

namespace qm::http {

// Refuses a non-loopback peer with 403 {"error":"loopback access required"} (the admin gate
// normally has answered first), else answers the stream.
net::Handler admin_changes_handler(
    events::ChangeFeed feed, std::chrono::steady_clock::duration keep_alive = net::kSseKeepAliveInterval);

// The stream's frames from one receiver: the next event, or a timeout at the deadline so that a
// keep-alive goes out, or the end once the feed is gone. Runs on the session's strand (the race
// between the receiver and the timer needs one).
net::SseSource change_event_source(events::ChangeFeed::Channel::Receiver receiver);

}  // namespace qm::http
