#include "net/sse.hpp"

#include <memory>
#include <optional>

#include "net/body_stream.hpp"

namespace qm::net {

namespace {

class SseBody final : public BodyStream {
 public:
  SseBody(SseSource source, std::chrono::steady_clock::duration keep_alive)
      : source_(std::move(source)), keep_alive_(keep_alive) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (closed_) co_return std::nullopt;
    // The session asks for the next frame only after writing the previous one, so measuring from
    // now restarts the keep-alive timer after every frame.
    SseNext n = co_await source_(std::chrono::steady_clock::now() + keep_alive_);
    switch (n.kind) {
      case SseNext::Kind::Event: co_return format_sse_event(n.event);
      case SseNext::Kind::Timeout: co_return std::string(kSseKeepAliveFrame);
      case SseNext::Kind::Closed: break;
    }
    closed_ = true;
    co_return std::nullopt;
  }

 private:
  SseSource source_;
  std::chrono::steady_clock::duration keep_alive_;
  bool closed_ = false;
};

// A line break inside a field would end the field early and let data forge frames.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = value.find_first_of("\r\n", start);
    out += name;
    out += ": ";
    out += value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + ((value[end] == '\r' && end + 1 < value.size() && value[end + 1] == '\n') ? 2 : 1);
  }
}

}  // namespace

std::string format_sse_event(const SseEvent& event) {
  std::string out;
  out.reserve(event.event.size() + event.data.size() + 16);
  // An event name is one line; anything after a break in it is dropped rather than sent as a field.
  std::string_view name = event.event;
  name = name.substr(0, name.find_first_of("\r\n"));
  out += "event: ";
  out += name;
  out += '\n';
  append_field(out, "data", event.data);
  out += '\n';
  return out;
}

Response event_stream_response(SseSource source, std::chrono::steady_clock::duration keep_alive) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.stream = std::make_shared<SseBody>(std::move(source), keep_alive);
  return r;
}

}  // namespace qm::net
