// A server with event loops of its own: connections are handed to the loops in turn and stay on
// their loop, and the shared io_context runs until the loops' last answers are out.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/watch.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/test_server.hpp"
#include "support/wait_for.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

constexpr auto kPatience = 8s;

std::string thread_name(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// The shared io_context run by one thread, and a server with event loops of its own on it.
class LoopedServer {
 public:
  LoopedServer(Router router, unsigned loops) {
    BindResult bound = Listener::bind(io_, "127.0.0.1", 0);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error.message());
    ServerOptions options;
    options.event_loops = loops;
    server_ = std::make_shared<Server>(io_, std::move(bound.listener),
                                       std::make_shared<const Router>(std::move(router)), options);
    server_->start();
    port_ = server_->local_port();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopedServer() {
    server_->stop_accepting();
    server_->shutdown();
    server_->end_event_loops(0ms);
    io_.stop();
    thread_.join();
  }

  Server& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  std::thread::id io_thread() const { return thread_.get_id(); }

 private:
  boost::asio::io_context io_{1};
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Router thread_router() {
  Router r;
  r.get("/thread", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, thread_name(std::this_thread::get_id()));
  });
  return r;
}

std::string thread_of_answer(RawClient& client) {
  client.send("GET /thread HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  if (!r || r->status != 200) return "no answer";
  return r->body;
}

TEST(EventLoops, ConnectionsGoToTheLoopsInTurnAndStayOnTheirLoop) {
  LoopedServer server(thread_router(), 2);
  // Each connection is answered before the next one connects, so they are accepted in this order.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> threads;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    threads.push_back(thread_of_answer(*clients.back()));
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_EQ(threads[1], threads[3]);
  for (const auto& t : threads)
    EXPECT_NE(t, thread_name(server.io_thread())) << "not on the shared io_context";
  // A later request on a connection is answered by the same loop.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(thread_of_answer(*clients[i]), threads[i]) << "connection " << i;

  server.server().stop_accepting();
  server.server().shutdown();
  server.server().end_event_loops(kPatience);
  EXPECT_EQ(server.server().open_connections(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(clients[i]->closed_within(kPatience)) << "connection " << i;
}

// A handler that holds its answer until the gate opens.
struct Gate {
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  std::pair<async::Watch<bool>::Sender, async::Watch<bool>::Receiver> channel =
      async::Watch<bool>::channel(false);

  Router router() {
    Router r;
    r.get("/slow", [entered = entered, gate = channel.second](Request&) -> boost::asio::awaitable<Response> {
      async::Watch<bool>::Receiver waiting = gate;
      *entered = true;
      while (!waiting.borrow_and_update()) {
        if (!co_await waiting.changed()) break;
      }
      co_return Response::text(200, "done");
    });
    return r;
  }
};

TEST(EventLoops, EndingTheLoopsLetsAnAnswerInProgressFinishAndClosesIdleConnections) {
  Gate gate;
  LoopedServer server(gate.router(), 2);
  RawClient idle(server.port());
  idle.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.read_response());
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(qm::test::wait_for([&] { return gate.entered->load(); }, kPatience));

  server.server().stop_accepting();
  server.server().shutdown();
  std::atomic<bool> ended{false};
  std::thread ending([&] {
    server.server().end_event_loops(kPatience);
    ended = true;
  });
  EXPECT_TRUE(idle.closed_within(kPatience));
  EXPECT_FALSE(ended) << "the loops ended with an answer in progress";
  ASSERT_TRUE(gate.channel.first.send(true));
  auto answer = busy.read_response();
  ending.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  EXPECT_EQ(*answer->headers.find("connection"), "close");
  EXPECT_TRUE(busy.closed_within(kPatience));
  EXPECT_EQ(server.server().open_connections(), 0u);
}

TEST(EventLoops, AnAnswerStillInProgressAtTheBoundIsCutAndNothingIsHandedOnAfterwards) {
  Gate gate;
  LoopedServer server(gate.router(), 2);
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(qm::test::wait_for([&] { return gate.entered->load(); }, kPatience));

  server.server().end_event_loops(10ms);
  EXPECT_FALSE(busy.read_response(false, kPatience)) << "no answer, and the connection closed";
  EXPECT_EQ(server.server().open_connections(), 0u);
  // The listener still accepts here, but no loop takes the connection: it is closed, not left hanging.
  RawClient late(server.port());
  late.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(late.closed_within(kPatience));
}

}  // namespace
}  // namespace qm::net
