#pragma once
// The change feed: a broadcast channel of change events that the authoring application follows
// (GET /admin/changes). Publishing never waits and never fails, so it may be called while holding
// any lock; with no subscriber the event is dropped. A subscriber that falls more than the capacity
// behind loses its oldest unread events, never the newest.
//
//   events::ChangeFeed changes = events::create_change_feed(events::ChangeFeed::kCapacity);
//   events::publish_change(changes, "workspace", json::Object{{"projectId", "demo"}});
//   auto stream = changes.subscribe();   // sees what is published from now on

#include <cstddef>
#include <string>
#include <string_view>

#include "async/broadcast.hpp"
#include "json/value.hpp"
#include "text/rfc3339.hpp"

namespace qm::events {

struct ChangeEvent {
  std::string kind;
  text::UtcTime at_utc;
  json::Value payload;  // an object in every caller; written with its keys sorted
};

// {"kind":...,"atUtc":...,"payload":...} compact, in that order (the authoring application reads
// the members by name, but the order is the one every peer has seen).
std::string write_change_event(const ChangeEvent& event);

// The sending end; copies share the one channel.
class ChangeFeed {
 public:
  static constexpr std::size_t kCapacity = 128;
  using Channel = async::Broadcast<ChangeEvent>;

  explicit ChangeFeed(Channel::Sender sender) : sender_(std::move(sender)) {}

  Channel::Receiver subscribe() const { return sender_.subscribe(); }
  std::size_t receiver_count() const { return sender_.receiver_count(); }
  Channel::Sender& sender() { return sender_; }

 private:
  Channel::Sender sender_;
};

// A feed holding up to `capacity` events (raised to a power of two), with no subscriber yet.
ChangeFeed create_change_feed(std::size_t capacity);

// Stamps the event with the current UTC time and sends it.
void publish_change(ChangeFeed& feed, std::string_view kind, json::Value payload);

}  // namespace qm::events
