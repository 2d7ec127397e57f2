#include "events/change_feed.hpp"

#include <utility>

#include "json/writer.hpp"

namespace qm::events {

ChangeFeed create_change_feed(std::size_t capacity) {
  return ChangeFeed(ChangeFeed::Channel::channel(capacity));
}

void publish_change(ChangeFeed& feed, std::string_view kind, json::Value payload) {
  feed.sender().send(ChangeEvent{std::string(kind), text::UtcTime::now(), std::move(payload)});
}

std::string write_change_event(const ChangeEvent& event) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("kind");
  writer.string(event.kind);
  writer.key("atUtc");
  writer.string(text::format_rfc3339(event.at_utc));
  writer.key("payload");
  writer.value(event.payload);
  writer.end_object();
  return out;
}

}  // namespace qm::events
