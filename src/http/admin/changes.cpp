#include "http/admin/changes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "http/api_error.hpp"
#include "http/security.hpp"

namespace qm::http {

namespace asio = boost::asio;
using Receiver = events::ChangeFeed::Channel::Receiver;
using Channel = events::ChangeFeed::Channel;

net::SseSource change_event_source(Receiver receiver) {
  // The source is copied into the stream body; every copy reads through the one receiver.
  auto shared = std::make_shared<Receiver>(std::move(receiver));
  return [shared](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<net::SseNext> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
      // A receive that loses the race to the timer takes nothing, so no event is lost to a
      // keep-alive. Each operand is named first: g++ 12 mishandles temporaries in co_await.
      asio::awaitable<Channel::Received> receiving = shared->recv();
      asio::awaitable<void> waiting = timer.async_wait(asio::use_awaitable);
      auto racing = std::move(receiving) || std::move(waiting);
      // The operators flatten the receive result: event, lagged, closed, or the timer's monostate.
      auto outcome = co_await std::move(racing);
      if (std::holds_alternative<std::monostate>(outcome)) co_return net::SseNext::timeout();
      if (const auto* event = std::get_if<events::ChangeEvent>(&outcome)) {
        co_return net::SseNext::of(net::SseEvent{event->kind, events::write_change_event(*event)});
      }
      // Lagged: the overwritten events are skipped without a word; go on with the oldest held.
      if (std::holds_alternative<Channel::Lagged>(outcome)) continue;
      co_return net::SseNext::closed();
    }
  };
}

net::Handler admin_changes_handler(events::ChangeFeed feed, std::chrono::steady_clock::duration keep_alive) {
  return [feed = std::move(feed), keep_alive](net::Request& req) -> asio::awaitable<net::Response> {
    if (!is_loopback_peer(req.peer)) {
      co_return ApiError{403, std::string(kLoopbackAccessRequired)}.into_response();
    }
    // Subscribed before the answer goes out: whatever is published from here on is streamed.
    co_return net::event_stream_response(change_event_source(feed.subscribe()), keep_alive);
  };
}

}  // namespace qm::http
