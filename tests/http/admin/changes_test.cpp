// The change stream: its frames from one receiver, and real clients on loopback that follow saves,
// fall behind, and come and go.

#include "http/admin/changes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "http/workspace_gate.hpp"
#include "json/reader.hpp"
#include "persistence/document_io.hpp"
#include "support/run_coroutine.hpp"
#include "support/wait_for.hpp"
#include "text/rfc3339.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The source on its own (one thread, so the receive/timer race needs no strand)

events::ChangeEvent numbered(std::uint64_t n) {
  return events::ChangeEvent{"scene", text::UtcTime{}, json::Object{{"n", n}}};
}

std::uint64_t number_in(const net::SseNext& next) {
  auto data = json::parse(next.event.data);
  return data->find("payload")->find("n")->as_uint();
}

TEST(ChangeEventSource, QuietUntilTheDeadlineGivesTimeoutThenTheEvent) {
  events::ChangeFeed feed = events::create_change_feed(events::ChangeFeed::kCapacity);
  net::SseSource source = change_event_source(feed.subscribe());
  const net::SseNext quiet = qm::test::run_coroutine(source(Clock::now() + 20ms));
  EXPECT_EQ(quiet.kind, net::SseNext::Kind::Timeout);

  // The event published while nothing waited is not lost to the keep-alive.
  events::publish_change(feed, "triggerGraph", json::Object{{"lane", "draft"}, {"revision", 7}});
  const net::SseNext next = qm::test::run_coroutine(source(Clock::now() + 5s));
  ASSERT_EQ(next.kind, net::SseNext::Kind::Event);
  EXPECT_EQ(next.event.event, "triggerGraph");
  auto data = json::parse(next.event.data);
  ASSERT_TRUE(data);
  EXPECT_EQ(json::write_compact(*data->find("payload")), R"({"lane":"draft","revision":7})");
  EXPECT_TRUE(next.event.data.starts_with(R"({"kind":"triggerGraph","atUtc":")")) << next.event.data;
}

TEST(ChangeEventSource, WakesForAnEventPublishedWhileWaiting) {
  events::ChangeFeed feed = events::create_change_feed(events::ChangeFeed::kCapacity);
  net::SseSource source = change_event_source(feed.subscribe());
  asio::io_context io;
  std::optional<net::SseNext> next;
  asio::co_spawn(io, source(Clock::now() + 30s), [&](std::exception_ptr failure, net::SseNext got) {
    if (failure) std::rethrow_exception(failure);
    next = std::move(got);
  });
  // Everything that can run has run: the source is parked in its wait with nothing to read, so the
  // event below can only reach it by waking it.
  io.poll();
  ASSERT_FALSE(next);
  ASSERT_FALSE(io.stopped());
  feed.sender().send(numbered(1));
  io.run();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->kind, net::SseNext::Kind::Event);
  EXPECT_EQ(number_in(*next), 1u);
}

struct LagCase {
  const char* name;
  std::uint64_t published;
  std::uint64_t first_delivered;
};

class ChangeEventSourceLag : public ::testing::TestWithParam<LagCase> {};

// An unread stream keeps the newest 128 events and sends them, with no frame for the others.
TEST_P(ChangeEventSourceLag, DeliversTheNewestHeldEventsThenGoesOn) {
  const LagCase& c = GetParam();
  events::ChangeFeed feed = events::create_change_feed(events::ChangeFeed::kCapacity);
  net::SseSource source = change_event_source(feed.subscribe());
  for (std::uint64_t n = 0; n < c.published; ++n) feed.sender().send(numbered(n));

  // Held events come at once, so a deadline that has nothing to cut is given to each read: a short
  // one could pass before the read starts on a busy machine and end the run early.
  std::vector<std::uint64_t> delivered;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = c.first_delivered; n < c.published; ++n) {
    expected.push_back(n);
    const net::SseNext next = qm::test::run_coroutine(source(Clock::now() + 5s));
    ASSERT_EQ(next.kind, net::SseNext::Kind::Event) << "after " << delivered.size() << " events";
    delivered.push_back(number_in(next));
  }
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(qm::test::run_coroutine(source(Clock::now() + 5ms)).kind, net::SseNext::Kind::Timeout);

  feed.sender().send(numbered(c.published));
  const net::SseNext after = qm::test::run_coroutine(source(Clock::now() + 5s));
  ASSERT_EQ(after.kind, net::SseNext::Kind::Event);
  EXPECT_EQ(number_in(after), c.published);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeEventSourceLag,
                         ::testing::Values(LagCase{"Few", 3, 0}, LagCase{"Exactly128", 128, 0},
                                           LagCase{"OneOver", 129, 1}, LagCase{"TwoHundred", 200, 72}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeEventSource, EndsWhenTheFeedIsGoneAfterWhatItHeld) {
  std::optional<events::ChangeFeed> feed = events::create_change_feed(events::ChangeFeed::kCapacity);
  net::SseSource source = change_event_source(feed->subscribe());
  feed->sender().send(numbered(5));
  feed.reset();
  const net::SseNext held = qm::test::run_coroutine(source(Clock::now() + 5s));
  ASSERT_EQ(held.kind, net::SseNext::Kind::Event);
  EXPECT_EQ(number_in(held), 5u);
  EXPECT_EQ(qm::test::run_coroutine(source(Clock::now() + 5s)).kind, net::SseNext::Kind::Closed);
}

TEST(AdminChangesHandler, RefusesPeersOutsideLoopbackWithoutSubscribing) {
  events::ChangeFeed feed = events::create_change_feed(events::ChangeFeed::kCapacity);
  net::Handler handler = admin_changes_handler(feed);
  for (const std::optional<net::PeerAddress>& peer :
       {std::optional(net::PeerAddress::v4({192, 168, 1, 20}, 5000)),
        std::optional(net::PeerAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 5000)),
        std::optional<net::PeerAddress>()}) {
    net::Request req;
    req.path = req.target = "/admin/changes";
    req.peer = peer;
    const net::Response answer = qm::test::run_coroutine(handler(req));
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, R"({"error":"loopback access required"})");
    EXPECT_EQ(answer.stream, nullptr);
  }
  EXPECT_EQ(feed.receiver_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Real clients on loopback

// A raw event-stream client: opens GET /admin/changes, undoes the chunked framing and hands out
// one frame at a time. A small receive buffer lets a test stall the server's writes quickly.
class SseClient {
 public:
  explicit SseClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~SseClient() { close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends the request and reads the answer's head; answers it ("" on failure).
  std::string open(std::string_view extra_headers = "") {
    if (!connected_) return {};
    const std::string request =
        "GET /admin/changes HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return {};
    const auto deadline = Clock::now() + 5s;
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(deadline)) return {};
    }
    const std::size_t end = raw_.find("\r\n\r\n") + 4;
    std::string head = raw_.substr(0, end);
    raw_.erase(0, end);
    return head;
  }

  // The next frame, without its final blank line; keep-alive comments are skipped unless asked for.
  std::optional<std::string> next_frame(bool keep_alives = false, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      dechunk();
      if (const std::size_t end = text_.find("\n\n"); end != std::string::npos) {
        std::string frame = text_.substr(0, end);
        text_.erase(0, end + 2);
        if (!keep_alives && frame == ": keep-alive") continue;
        return frame;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

 private:
  bool fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    raw_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  void dechunk() {
    for (;;) {
      const std::size_t line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) return;
      text_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
      if (size == 0) return;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string raw_;   // as received, chunk framing included
  std::string text_;  // the event stream's own text
};

struct Frame {
  std::string event;
  std::string kind;
  std::string payload;  // compact
  std::string at_utc;
};

// Splits "event: <name>\ndata: <json>" and checks it has no other field.
Frame parse_frame(const std::string& frame) {
  Frame parsed;
  const std::size_t newline = frame.find('\n');
  EXPECT_TRUE(frame.starts_with("event: ")) << frame;
  EXPECT_EQ(frame.compare(newline + 1, 6, "data: "), 0) << frame;
  EXPECT_EQ(frame.find('\n', newline + 1), std::string::npos) << frame;
  parsed.event = frame.substr(7, newline - 7);
  auto data = json::parse(std::string_view(frame).substr(newline + 7));
  if (!data) {
    ADD_FAILURE() << frame;
    return parsed;
  }
  parsed.kind = data->find("kind")->as_string();
  parsed.payload = json::write_compact(*data->find("payload"));
  parsed.at_utc = data->find("atUtc")->as_string();
  return parsed;
}

constexpr auto kTestKeepAlive = 50ms;

class ChangeStream : public ::testing::Test {
 protected:
  ChangeStream() : state_(test_state_.state().clone()) {}

  // The stream, and a scene save behind the workspace gate that publishes what it saved.
  net::Router make_router() {
    net::Router router;
    router.get("/admin/changes", admin_changes_handler(state_.changes, kTestKeepAlive));
    router.put("/admin/scene", [this](net::Request& req) -> asio::awaitable<net::Response> {
      app_state::AppState state = state_.clone();
      auto lease = co_await enter_request_workspace(state, req);
      if (!lease) co_return std::move(lease.error());
      auto writing = co_await state.scene_slot->lock.lock();
      const json::Value scene = json::Object{{"kind", "HalvexMRSpatialScene"}, {"objects", json::Array{}}};
      const std::filesystem::path path = lease->paths().scene;
      const std::uint64_t revision = state.scene_slot->value.revision;
      auto saved = co_await persistence::save_scene_document(*state.blocking, path, scene, revision);
      if (!saved) co_return net::Response::text(500, saved.error().display());
      state.scene_slot->value = app_state::SceneSlot{scene, *saved};
      events::publish_change(state.changes, "scene", json::Object{{"objectCount", 0}, {"revision", *saved}});
      co_return net::Response::empty(204);
    });
    router.layer(workspace_identity_layer(state_.clone()));
    return router;
  }

  void save(const std::string& project) {
    EXPECT_EQ(test::send(server_, test::Call("PUT", "/admin/scene?projectId=" + project)).status, 204u);
  }

  std::size_t subscribers() const { return state_.changes.receiver_count(); }

  test::TestState test_state_{};
  app_state::AppState state_;
  test::AuthoringServer server_{[this](std::uint16_t) { return make_router(); }};
};

TEST_F(ChangeStream, OpensWithStreamHeadersAndSendsOnlyKeepAlivesWhileQuiet) {
  events::publish_change(state_.changes, "scene", json::Object{});  // before any stream: lost
  SseClient client(server_.v4_port());
  const std::string head = client.open();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  EXPECT_EQ(client.next_frame(true), ": keep-alive");
  EXPECT_EQ(client.next_frame(true), ": keep-alive");
}

TEST_F(ChangeStream, RefusesPeerOutsideLoopback) {
  const test::Answer answer =
      test::send(server_, test::Call("GET", "/admin/changes", {{"x-test-peer", "192.168.1.20"}}));
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, R"({"error":"loopback access required"})");
  EXPECT_EQ(subscribers(), 0u);
}

TEST_F(ChangeStream, EveryClientReceivesTheSavesEventsOnceInOrder) {
  SseClient first(server_.v4_port());
  SseClient second(server_.v4_port());
  ASSERT_FALSE(first.open().empty());
  ASSERT_FALSE(second.open().empty());
  ASSERT_EQ(subscribers(), 2u);

  save("alpha");
  save("alpha");
  save("alpha");
  save("beta");

  const std::vector<std::pair<std::string, std::string>> expected{
      {"workspace", R"({"projectId":"alpha","projectName":null})"},
      {"scene", R"({"objectCount":0,"revision":1})"},
      {"scene", R"({"objectCount":0,"revision":2})"},
      {"scene", R"({"objectCount":0,"revision":3})"},
      {"workspace", R"({"projectId":"beta","projectName":null})"},
      {"scene", R"({"objectCount":0,"revision":1})"},
  };
  for (SseClient* client : {&first, &second}) {
    text::UtcTime previous{};
    for (const auto& [kind, payload] : expected) {
      const std::optional<std::string> frame = client->next_frame();
      ASSERT_TRUE(frame) << "missing " << kind << " " << payload;
      const Frame parsed = parse_frame(*frame);
      EXPECT_EQ(parsed.event, kind);
      EXPECT_EQ(parsed.kind, kind);
      EXPECT_EQ(parsed.payload, payload);
      const auto at = text::parse_rfc3339(parsed.at_utc);
      ASSERT_TRUE(parsed.at_utc.ends_with("Z") && at) << parsed.at_utc;
      EXPECT_LE(previous, *at);
      previous = *at;
    }
    // Nothing else but keep-alives follows.
    EXPECT_EQ(client->next_frame(true), ": keep-alive");
  }
}

// A client that stops reading stalls its stream once the socket buffers fill; meanwhile its
// receiver falls more than 128 events behind. When it reads again it gets an unbroken, rising run
// that ends with the newest 128 events, no frame about the gap, and the connection stays usable.
TEST_F(ChangeStream, SlowClientSkipsWhatItMissedAndKeepsItsConnection) {
  SseClient slow(server_.v4_port(), 4096);
  ASSERT_FALSE(slow.open().empty());
  ASSERT_EQ(subscribers(), 1u);

  constexpr std::uint64_t kPublished = 2000;
  const std::string padding(8192, 'p');  // 16 MB in all: far beyond what loopback buffers hold
  for (std::uint64_t n = 0; n < kPublished; ++n) {
    events::publish_change(state_.changes, "scene", json::Object{{"n", n}, {"pad", padding}});
  }

  std::vector<std::uint64_t> received;
  while (received.empty() || received.back() + 1 < kPublished) {
    const std::optional<std::string> frame = slow.next_frame();
    ASSERT_TRUE(frame) << "stream ended after " << received.size() << " events";
    const Frame parsed = parse_frame(*frame);
    auto payload = json::parse(parsed.payload);
    received.push_back(payload->find("n")->as_uint());
  }
  EXPECT_LT(received.size(), kPublished) << "the client never lagged";
  for (std::size_t i = 1; i < received.size(); ++i) ASSERT_LT(received[i - 1], received[i]);
  ASSERT_GE(received.size(), 128u);
  for (std::uint64_t k = 0; k < 128; ++k) {
    EXPECT_EQ(received[received.size() - 128 + k], kPublished - 128 + k);
  }

  events::publish_change(state_.changes, "scene", json::Object{{"n", kPublished}});
  const std::optional<std::string> after = slow.next_frame();
  ASSERT_TRUE(after);
  EXPECT_EQ(parse_frame(*after).payload, R"({"n":2000})");
  EXPECT_EQ(subscribers(), 1u);
}

// The quiet spell before a keep-alive is measured from the last frame written, not from the
// opening: each wait for the next event gets its deadline only after the previous frame is out.
constexpr std::chrono::milliseconds kKeepAlive = 200ms;

TEST_F(ChangeStream, KeepAliveTimerRestartsAfterEveryFrame) {
  struct Wait {
    Clock::time_point entered, deadline, left;
  };
  struct Waits {
    std::mutex mutex;
    std::vector<Wait> done;
  };
  auto waits = std::make_shared<Waits>();
  net::SseSource inner = change_event_source(state_.changes.subscribe());
  net::SseSource recording = [inner, waits](Clock::time_point deadline) -> asio::awaitable<net::SseNext> {
    const Clock::time_point entered = Clock::now();
    net::SseNext next = co_await inner(deadline);
    std::lock_guard lock(waits->mutex);
    waits->done.push_back(Wait{entered, deadline, Clock::now()});
    co_return next;
  };
  test::AuthoringServer server([&](std::uint16_t) {
    net::Router router;
    router.get("/admin/changes", [recording](net::Request&) -> asio::awaitable<net::Response> {
      co_return net::event_stream_response(recording, kKeepAlive);
    });
    return router;
  });
  SseClient client(server.v4_port());
  ASSERT_FALSE(client.open().empty());

  events::publish_change(state_.changes, "scene", json::Object{{"n", 1}});
  const std::optional<std::string> event = client.next_frame(true);
  ASSERT_TRUE(event);
  EXPECT_EQ(parse_frame(*event).payload, R"({"n":1})");
  EXPECT_EQ(client.next_frame(true), ": keep-alive");
  EXPECT_EQ(client.next_frame(true), ": keep-alive");

  std::lock_guard lock(waits->mutex);
  ASSERT_GE(waits->done.size(), 3u);
  for (std::size_t i = 0; i < waits->done.size(); ++i) {
    const Wait& wait = waits->done[i];
    EXPECT_LE(wait.deadline, wait.entered + kKeepAlive) << "wait " << i;
    // The event (first wait) restarts the timer just as each keep-alive does.
    if (i > 0) {
      EXPECT_GE(wait.deadline, waits->done[i - 1].left + kKeepAlive) << "wait " << i;
    }
  }
}

// With the real 15 s keep-alive, so that nothing is written on the quiet streams: each must end
// when its client closes, not at its next write.
TEST_F(ChangeStream, ClosedClientsLeaveNoSubscription) {
  test::AuthoringServer quiet([this](std::uint16_t) {
    net::Router router;
    router.get("/admin/changes", admin_changes_handler(state_.changes));
    return router;
  });
  for (int cycle = 0; cycle < 1000; ++cycle) {
    SseClient client(quiet.v4_port());
    ASSERT_FALSE(client.open().empty()) << "cycle " << cycle;
  }
  EXPECT_TRUE(qm::test::wait_for([&] { return subscribers() == 0; }))
      << subscribers() << " subscriptions left";

  // And the feed still serves a new client.
  SseClient client(quiet.v4_port());
  ASSERT_FALSE(client.open().empty());
  EXPECT_EQ(subscribers(), 1u);
  events::publish_change(state_.changes, "registry", json::Object{{"activeButtons", 2}});
  const std::optional<std::string> frame = client.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(parse_frame(*frame).payload, R"({"activeButtons":2})");
}

// Registered in the real router: the native token alone opens the stream; a LAN peer meets the
// security gate's empty 403.
TEST(ChangeStreamInAuthoringRouter, StreamsToNativeTokenAndRefusesLanPeers) {
  test::ManualClock clock;
  test::TestState state;
  test::AuthoringServer server([&](std::uint16_t port) {
    return build_authoring_router(state.state().clone(), {.authoring_port = port, .now = clock.function()});
  });
  const std::string token = "x-quillmere-native-token: " + std::string(test::kNativeToken) + "\r\n";

  SseClient client(server.v4_port());
  const std::string head = client.open(token);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("x-request-id: "), std::string::npos) << head;
  ASSERT_EQ(state.state().changes.receiver_count(), 1u);
  events::ChangeFeed feed = state.state().changes;
  events::publish_change(feed, "mappings", json::Object{{"count", 2}, {"lane", "draft"}});
  const std::optional<std::string> frame = client.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->starts_with("event: mappings\ndata: {\"kind\":\"mappings\",\"atUtc\":\"")) << *frame;
  EXPECT_TRUE(frame->ends_with(R"(","payload":{"count":2,"lane":"draft"}})")) << *frame;

  const test::Answer lan =
      test::send(server, test::Call("GET", "/admin/changes",
                                    {{"x-quillmere-native-token", std::string(test::kNativeToken)},
                                     {std::string(test::kTestPeerHeader), "192.168.1.20"}}));
  EXPECT_EQ(lan.status, 403u);
  EXPECT_EQ(lan.body, "");
  EXPECT_EQ(state.state().changes.receiver_count(), 1u);
}

}  // namespace
}  // namespace qm::http
