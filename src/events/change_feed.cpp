#include "events/change_feed.hpp"

namespace qm::events {

ChangeFeed create_change_feed(std::size_t capacity) { return ChangeFeed(ChangeFeed::Channel::channel(capacity)); }

void publish_change(ChangeFeed& feed, std::string_view kind, json::Value payload) {
  feed.sender().send(ChangeEvent{std::string(kind), text::UtcTime::now(), std::move(payload)});
}

}  // namespace qm::events
