// Event streams: frame form, keep-alive comments, and the stream over a real connection.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/sse.hpp"
#include "net/test_server.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;

TEST(SseFrame, EventAndDataLines) {
  EXPECT_EQ(format_sse_event({"triggerGraph", R"({"kind":"triggerGraph"})"}),
            "event: triggerGraph\ndata: {\"kind\":\"triggerGraph\"}\n\n");
  // A line break must not end the frame early or start a forged field.
  EXPECT_EQ(format_sse_event({"a\nid: 9", "x\r\ndata2\ny"}), "event: a\ndata: x\ndata: data2\ndata: y\n\n");
  EXPECT_EQ(kSseKeepAliveFrame, ": keep-alive\n\n");
}

// A feed the test pushes into; the source waits on it until the deadline.
struct Feed {
  std::mutex mutex;
  std::deque<SseEvent> events;
  std::atomic<bool> closed{false};
  std::atomic<int> timeouts{0};
};

SseSource source_of(std::shared_ptr<Feed> feed) {
  return [feed](std::chrono::steady_clock::time_point deadline) -> boost::asio::awaitable<SseNext> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (true) {
      // The session cancels a pending wait when its client closes or sends more bytes.
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      {
        std::lock_guard lock(feed->mutex);
        if (!feed->events.empty()) {
          SseEvent e = std::move(feed->events.front());
          feed->events.pop_front();
          co_return SseNext::of(std::move(e));
        }
      }
      if (feed->closed) co_return SseNext::closed();
      if (std::chrono::steady_clock::now() >= deadline) {
        ++feed->timeouts;
        co_return SseNext::timeout();
      }
      t.expires_after(2ms);
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  };
}

TEST(SseStream, SendsEventsAndKeepAlivesThenEndsWhenTheFeedCloses) {
  auto feed = std::make_shared<Feed>();
  Router r;
  r.get("/changes", [feed](Request&) -> boost::asio::awaitable<Response> {
    co_return event_stream_response(source_of(feed), 100ms);
  });
  test::TestServer server(std::move(r));
  test::RawClient client(server.port());
  client.send("GET /changes HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string head = client.read_until("\r\n\r\n");
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_EQ(head.find("content-length"), std::string::npos);

  // Nothing happens: a keep-alive comment arrives as a chunk of its own.
  EXPECT_EQ(client.read_until(": keep-alive\n\n\r\n"), "e\r\n: keep-alive\n\n\r\n");
  {
    std::lock_guard lock(feed->mutex);
    feed->events.push_back({"scene", R"({"n":1})"});
  }
  std::string frame = client.read_until("\n\n\r\n");
  EXPECT_NE(frame.find("event: scene\ndata: {\"n\":1}\n\n"), std::string::npos) << frame;
  feed->closed = true;
  EXPECT_NE(client.read_until("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
}

TEST(SseStream, ShutdownEndsAnOpenStream) {
  auto feed = std::make_shared<Feed>();
  Router r;
  r.get("/changes", [feed](Request&) -> boost::asio::awaitable<Response> {
    co_return event_stream_response(source_of(feed), 50ms);
  });
  test::TestServer server(std::move(r));
  test::RawClient client(server.port());
  client.send("GET /changes HTTP/1.1\r\nHost: t\r\n\r\n");
  client.read_until("\r\n\r\n");
  server.server().shutdown();
  EXPECT_TRUE(client.closed_within(3s));
}

// A keep-alive far away, so the stream writes nothing: only watching the socket can notice that
// the client went. The stream's source holds a token; the test sees it freed with the body.
TEST(SseStream, ClientClosingEndsAQuietStreamAtOnce) {
  auto feed = std::make_shared<Feed>();
  struct OpenStreams {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  auto open_streams = std::make_shared<OpenStreams>();
  Router r;
  r.get("/changes", [feed, open_streams](Request&) -> boost::asio::awaitable<Response> {
    {
      std::lock_guard lock(open_streams->mutex);
      ++open_streams->count;
    }
    std::shared_ptr<void> token(nullptr, [open_streams](void*) {
      std::lock_guard lock(open_streams->mutex);
      --open_streams->count;
      open_streams->changed.notify_all();
    });
    SseSource source = [inner = source_of(feed), token](std::chrono::steady_clock::time_point deadline) {
      return inner(deadline);
    };
    co_return event_stream_response(std::move(source), 1h);
  });
  test::TestServer server(std::move(r));
  {
    test::RawClient client(server.port());
    client.send("GET /changes HTTP/1.1\r\nHost: t\r\n\r\n");
    client.read_until("\r\n\r\n");
    std::lock_guard lock(open_streams->mutex);
    ASSERT_EQ(open_streams->count, 1);
  }
  std::unique_lock lock(open_streams->mutex);
  EXPECT_TRUE(open_streams->changed.wait_for(lock, 5s, [&] { return open_streams->count == 0; }))
      << "the stream outlived its client";
}

// Bytes from the client while it streams (a pipelined request) neither end the stream nor stall it.
TEST(SseStream, ClientBytesDuringAStreamLeaveItRunning) {
  auto feed = std::make_shared<Feed>();
  Router r;
  r.get("/changes", [feed](Request&) -> boost::asio::awaitable<Response> {
    co_return event_stream_response(source_of(feed), 1h);
  });
  test::TestServer server(std::move(r));
  test::RawClient client(server.port());
  client.send("GET /changes HTTP/1.1\r\nHost: t\r\n\r\n");
  client.read_until("\r\n\r\n");
  client.send("GET /changes HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int n = 0; n < 3; ++n) {
    {
      std::lock_guard lock(feed->mutex);
      feed->events.push_back({"scene", "{\"n\":" + std::to_string(n) + "}"});
    }
    const std::string frame = client.read_until("\n\n\r\n");
    EXPECT_NE(frame.find("data: {\"n\":" + std::to_string(n) + "}"), std::string::npos) << frame;
  }
  feed->closed = true;
  EXPECT_NE(client.read_until("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qm::net
