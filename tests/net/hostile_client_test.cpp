// Clients that try to bring the server down or make it grow without bound, through real sockets on
// loopback: reset downloads, endless chunk framing, stalled bodies, idle connections past the
// descriptor limit, and ambiguous Host fields.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/body_limit.hpp"
#include "net/process_limits.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/test_server.hpp"
#include "support/wait_for.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using qm::test::wait_for;
using test::RawClient;
using test::TestServer;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

// What the process holds. Under AddressSanitizer, freed memory waits in its quarantine (up to
// 256 MB) before it is reused or returned: that is emptied first, since it is held by the sanitizer,
// not by the server.
std::size_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kMiB = 1024 * 1024;

// ThreadSanitizer's shadow memory grows with every byte the process touches, so under it resident
// size says nothing about what the server holds; the address-sanitizer build measures it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeasuresTheServer = false;
#else
constexpr bool kResidentSizeMeasuresTheServer = true;
#endif

// A bare client socket, for floods that RawClient's blocking helpers do not fit.
class Peer {
 public:
  explicit Peer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends what the socket takes now; false once the server closed or reset the connection.
  bool send_some(std::string_view& bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Router sink_router() {
  Router r;
  r.post("/sink", [](Request& req) -> boost::asio::awaitable<Response> {
    Extracted<std::string_view> body = read_body(req);
    if (!body) co_return std::move(body).rejection();
    co_return Response::text(200, std::to_string(body->size()));
  });
  r.get("/ping", [](Request& req) -> boost::asio::awaitable<Response> {
    co_return Response::text(
        200, "pong " + std::string(req.headers.find("host") ? *req.headers.find("host") : ""));
  });
  return r;
}

// ---- Reset downloads ----------------------------------------------------------------------------

// A client that resets a download larger than the socket buffers makes the next sendfile fail
// with EPIPE; the process must live on (no SIGPIPE) and keep serving.
TEST(HostileClient, ResetDownloadsLeaveTheProcessServing) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qm_hostile_reset_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "model.glb";
  std::ofstream(file, std::ios::binary).close();
  constexpr std::uint64_t kSize = 64ull * kMiB;  // sparse: costs no disk
  std::filesystem::resize_file(file, kSize);
  Router r = sink_router();
  r.get("/model", [&](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::file_region(file, 0, kSize, "model/gltf-binary");
  });
  TestServer server(std::move(r));
  for (int round = 0; round < 8; ++round) {
    Peer peer(server.port());
    ASSERT_TRUE(peer.connected());
    std::string_view request = "GET /model HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_TRUE(peer.send_some(request));
    char first[4096];
    pollfd p{peer.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the download did not start";
    ASSERT_GT(::recv(peer.fd(), first, sizeof first, 0), 0);
    peer.reset();
  }
  RawClient client(server.port());
  client.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  std::filesystem::remove_all(dir);
}

// ---- Chunked framing ----------------------------------------------------------------------------

struct EndlessFraming {
  const char* name;
  std::string start;  // after the request head
  char filler;        // then repeated without end
};

class FramingFlood : public ::testing::TestWithParam<EndlessFraming> {};

// Framing that never ends is refused once it passes a few KiB, however it is spelled.
TEST_P(FramingFlood, IsAnswered400AfterAFewKiB) {
  TestServer server(sink_router());
  RawClient client(server.port());
  client.send("POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + GetParam().start);
  client.send(std::string(64 * 1024, GetParam().filler));
  const auto answer = client.read_response();
  ASSERT_TRUE(answer) << "no answer: the framing is still being buffered";
  EXPECT_EQ(answer->status, 400u);
  EXPECT_TRUE(client.closed_within(5s));
}

INSTANTIATE_TEST_SUITE_P(Table, FramingFlood,
                         ::testing::Values(EndlessFraming{"Extension", "1;ext=", 'a'},
                                           EndlessFraming{"QuotedExtension", "1;ext=\"", 'q'},
                                           EndlessFraming{"LeadingZeros", "", '0'},
                                           EndlessFraming{"TrailerField", "1\r\nx\r\n0\r\nx-trailer: ", 't'},
                                           EndlessFraming{"ManyTrailerFields", "0\r\n", 'f'}),
                         [](const auto& info) { return info.param.name; });

struct BareLineFeed {
  const char* name;
  std::string body;
};

class ChunkLineEnding : public ::testing::TestWithParam<BareLineFeed> {};

// A line of framing that ends in a bare LF is refused at once, not held until a deadline.
TEST_P(ChunkLineEnding, BareLineFeedIsAnswered400AtOnce) {
  ServerOptions options;
  options.io_timeout = 10min;  // a held request would not be answered within the read's wait
  TestServer server(sink_router(), options);
  RawClient client(server.port());
  client.send("POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + GetParam().body);
  const auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkLineEnding,
                         ::testing::Values(BareLineFeed{"SizeLine", "5\nhello\r\n0\r\n\r\n"},
                                           BareLineFeed{"ExtensionLine", "5;a=b\nhello\r\n0\r\n\r\n"},
                                           BareLineFeed{"LastChunk", "5\r\nhello\r\n0\n\n"},
                                           BareLineFeed{"Trailer", "5\r\nhello\r\n0\r\nx-a: 1\nx-b: 2\n"}),
                         [](const auto& info) { return info.param.name; });

// 200 MB of one chunk extension from one connection leaves the server's memory where it was.
TEST(HostileClient, ChunkExtensionFloodHoldsNoMemory) {
  if (!kResidentSizeMeasuresTheServer)
    GTEST_SKIP() << "resident size is not the server's under ThreadSanitizer";
  TestServer server(sink_router());
  const std::size_t before = resident_bytes();
  Peer peer(server.port());
  ASSERT_TRUE(peer.connected());
  std::string_view head = "POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=";
  ASSERT_TRUE(peer.send_some(head));
  const std::string filler(kMiB, 'a');
  std::size_t sent = 0;
  bool refused = false;
  const auto until = Clock::now() + 120s;
  while (sent < 200 * kMiB && Clock::now() < until) {
    std::string_view piece = filler;
    while (!piece.empty() && Clock::now() < until) {
      const std::size_t left = piece.size();
      if (!peer.send_some(piece)) {
        refused = true;
        break;
      }
      sent += left - piece.size();
      if (!piece.empty()) {
        pollfd p{peer.fd(), POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
    if (refused) break;
  }
  const std::size_t grown = resident_bytes() > before ? resident_bytes() - before : 0;
  EXPECT_TRUE(refused) << "all " << sent << " bytes were taken";
  EXPECT_LT(grown, 32 * kMiB) << "resident size grew by " << grown << " bytes";
}

// ---- Bodies -------------------------------------------------------------------------------------

// 1,000 connections each send 2 MiB less one byte of a 2 MiB body and stall: the bodies in flight
// stay within the server's budget, and the rest are refused unread.
TEST(HostileClient, StalledBodiesStayWithinTheBudget) {
  if (!kResidentSizeMeasuresTheServer)
    GTEST_SKIP() << "resident size is not the server's under ThreadSanitizer";
  ServerOptions options;
  options.io_timeout = 10min;  // the stalled bodies are held for the whole test
  options.max_connections = 2000;
  TestServer server(sink_router(), options);
  const std::size_t before = resident_bytes();
  constexpr std::size_t kPeers = 1000;
  constexpr std::size_t kBody = 2 * kMiB;
  const std::string head =
      "POST /sink HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, 'b');
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::size_t> offset(kPeers, 0);  // bytes of head + body sent
  std::vector<bool> done(kPeers, false);
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>(server.port()));
    ASSERT_TRUE(peers.back()->connected()) << i;
  }
  const std::size_t total = head.size() + body.size();
  std::size_t finished = 0;
  const auto until = Clock::now() + 180s;
  while (finished < kPeers && Clock::now() < until) {
    bool moved = false;
    for (std::size_t i = 0; i < kPeers; ++i) {
      if (done[i]) continue;
      std::string_view rest;
      if (offset[i] < head.size()) {
        rest = std::string_view(head).substr(offset[i]);
      } else {
        rest = std::string_view(body).substr(offset[i] - head.size());
      }
      const std::size_t left = rest.size();
      const bool open = peers[i]->send_some(rest);
      if (left != rest.size()) moved = true;
      offset[i] += left - rest.size();
      if (!open || offset[i] == total) {
        done[i] = true;
        ++finished;
      }
    }
    if (!moved) {
      pollfd p{peers.front()->fd(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  EXPECT_EQ(finished, kPeers);
  const std::size_t grown = resident_bytes() > before ? resident_bytes() - before : 0;
  // The budget is 32 MiB; the rest is per-connection buffers and the allocator's own keeping.
  EXPECT_LT(grown, 256 * kMiB) << "resident size grew by " << grown << " bytes";
}

// A body whose bytes would pass the budget is answered 503; the budget comes back when the request
// that held it is done.
TEST(HostileClient, BodyBeyondTheBudgetIs503AndTheBudgetComesBack) {
  ServerOptions options;
  options.max_body_bytes_in_flight = 64 * 1024;
  TestServer server(sink_router(), options);
  RawClient holder(server.port());
  holder.send("POST /sink HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 60000\r\n\r\n");
  ASSERT_NE(holder.read_until("\r\n\r\n").find("100 Continue"), std::string::npos);
  // Bodies take their bytes as they arrive: all but the last one, and it holds its whole length.
  holder.send(std::string(59999, 'h'));
  ASSERT_TRUE(wait_for([&] { return server.server().body_bytes_held() == 60000; }, 10s));

  RawClient refused(server.port());
  refused.send("POST /sink HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'r'));
  const auto busy = refused.read_response();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503u);
  EXPECT_TRUE(refused.closed_within(5s));

  holder.send("h");
  const auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "60000");

  RawClient later(server.port());
  later.send("POST /sink HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'l'));
  const auto accepted = later.read_response();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body, "10000");
}

// A server that reads no bodies answers at once, without waiting for the announced body, and
// closes the connection since the body's bytes were not drained.
TEST(HostileClient, ServerWithoutBodiesAnswersUnreadAndCloses) {
  ServerOptions options;
  options.read_request_bodies = false;
  options.io_timeout = 10min;
  TestServer server(sink_router(), options);
  for (const std::string framing : {"Content-Length: 1048576", "Transfer-Encoding: chunked"}) {
    RawClient client(server.port());
    client.send("GET /ping HTTP/1.1\r\nHost: t\r\n" + framing + "\r\n\r\n");
    const auto answer = client.read_response();
    ASSERT_TRUE(answer) << framing;
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(*answer->headers.find("connection"), "close");
    EXPECT_TRUE(client.closed_within(5s));
  }
  RawClient poster(server.port());
  poster.send("POST /sink HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  const auto answer = poster.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413u) << "a body reader never sees an unread body as empty";
}

// ---- Host ---------------------------------------------------------------------------------------

TEST(HostileClient, TwoHostFieldsAreAnswered400) {
  TestServer server(sink_router());
  RawClient client(server.port());
  client.send("GET /ping HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n");
  const auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_TRUE(client.closed_within(5s));
}

// ---- Descriptors --------------------------------------------------------------------------------

// A server in a child process whose soft descriptor limit is `soft_limit`. It writes its port to
// the pipe and serves until the pipe's other end closes.
class ChildServer {
 public:
  explicit ChildServer(rlim_t soft_limit, std::filesystem::path file) {
    int to_parent[2];
    int from_parent[2];
    if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(from_parent[1]);
      serve(soft_limit, std::move(file), to_parent[1], from_parent[0]);
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(from_parent[0]);
    control_ = from_parent[1];
    std::uint16_t port = 0;
    if (::read(to_parent[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) port_ = port;
    ::close(to_parent[0]);
  }
  ~ChildServer() {
    ::close(control_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(rlim_t soft_limit, std::filesystem::path file, int port_out, int control_in) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft_limit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto held = std::make_shared<std::vector<int>>();
    Router r = sink_router();
    r.get("/file", [file](Request&) -> boost::asio::awaitable<Response> {
      co_return Response::file_region(file, 0, 5, "text/plain");
    });
    // Takes every descriptor left, so that the next file open fails for lack of one.
    r.get("/exhaust", [held](Request&) -> boost::asio::awaitable<Response> {
      for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) held->push_back(fd);
      co_return Response::text(200, std::to_string(held->size()));
    });
    {
      TestServer server(std::move(r));
      const std::uint16_t port = server.port();
      (void)!::write(port_out, &port, sizeof port);
      char byte;
      while (::read(control_in, &byte, 1) > 0) {
      }
    }
    for (int fd : *held) ::close(fd);
  }

  pid_t pid_ = -1;
  int control_ = -1;
  std::uint16_t port_ = 0;
};

// 1,100 connections that send nothing, against a server whose soft descriptor limit is 1,024: a
// new client is still answered, and a file that cannot be opened for lack of descriptors is a 503.
TEST(HostileClient, IdleConnectionsPastTheDescriptorLimitDoNotStopTheServer) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_hostile_fd_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "small.txt") << "hello";
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 1024 + 1200) GTEST_SKIP() << "the hard descriptor limit is too low for 1,100 clients";
  if (own.rlim_cur < 1024 + 1200) {
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  {
    ChildServer child(1024, dir / "small.txt");
    ASSERT_NE(child.port(), 0);
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 1100; ++i) {
      idle.push_back(std::make_unique<Peer>(child.port()));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    RawClient client(child.port());
    client.send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto answer = client.read_response(false, 20s);
    ASSERT_TRUE(answer) << "a new client was not answered";
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "hello");

    client.send("GET /exhaust HTTP/1.1\r\nHost: t\r\n\r\nGET /file HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto exhausted = client.read_response();
    ASSERT_TRUE(exhausted);
    EXPECT_EQ(exhausted->status, 200u);
    const auto no_descriptor = client.read_response();
    ASSERT_TRUE(no_descriptor);
    EXPECT_EQ(no_descriptor->status, 503u) << "a file that exists is never a 404";
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
  std::filesystem::remove_all(dir);
}

// Many idle connections under the connection cap are all still served.
TEST(HostileClient, FiveThousandIdleConnectionsAreAllAnswered) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 12000) GTEST_SKIP() << "the hard descriptor limit is too low for 5,000 clients";
  rlimit raised = own;
  raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, 12000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  {
    ServerOptions options;
    options.max_connections = 6000;
    TestServer server(sink_router(), options);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 5000; ++i) {
      peers.push_back(std::make_unique<Peer>(server.port()));
      ASSERT_TRUE(peers.back()->connected()) << i;
    }
    for (std::size_t i = 0; i < peers.size(); i += 97) {
      std::string_view request = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
      ASSERT_TRUE(peers[i]->send_some(request));
    }
    for (std::size_t i = 0; i < peers.size(); i += 97) {
      pollfd p{peers[i]->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << "connection " << i << " was not answered";
      char reply[256];
      const ssize_t n = ::recv(peers[i]->fd(), reply, sizeof reply, 0);
      ASSERT_GT(n, 12);
      EXPECT_EQ(std::string_view(reply, 12), "HTTP/1.1 200");
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// At the cap a new client takes the place of the oldest idle connection; when every connection
// is busy, the new one is closed at once.
TEST(HostileClient, ConnectionCapEvictsTheOldestIdleOrRefusesAtOnce) {
  ServerOptions options;
  options.max_connections = 2;
  options.io_timeout = 10min;
  TestServer server(sink_router(), options);
  RawClient oldest(server.port());
  RawClient busy(server.port());
  busy.send("POST /sink HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  ASSERT_NE(busy.read_until("\r\n\r\n").find("100 Continue"), std::string::npos);
  ASSERT_EQ(server.server().open_connections(), 2u);

  RawClient newcomer(server.port());
  EXPECT_TRUE(oldest.closed_within(5s)) << "the idle connection made room";
  newcomer.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto answer = newcomer.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);

  // Now one connection reads a body and the other waits for its next request: make both busy.
  newcomer.send("POST /sink HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  ASSERT_NE(newcomer.read_until("\r\n\r\n").find("100 Continue"), std::string::npos);
  RawClient refused(server.port());
  EXPECT_TRUE(refused.closed_within(5s));
  busy.send("0123456789");
  const auto finished = busy.read_response();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body, "10");
}

// ---- Process set-up -----------------------------------------------------------------------------

// In a child, so that the test process keeps its own signal dispositions.
TEST(ProcessLimits, BrokenPipeIsIgnoredUnlessTheProgramHandlesIt) {
  const pid_t child = ::fork();
  if (child == 0) {
    struct sigaction seen {};
    ::signal(SIGPIPE, SIG_DFL);
    ignore_broken_pipe_signal();
    ::sigaction(SIGPIPE, nullptr, &seen);
    if (seen.sa_handler != SIG_IGN) ::_exit(1);
    ::signal(SIGPIPE, [](int) {});
    const auto handler = ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGPIPE, handler);
    ignore_broken_pipe_signal();
    ::sigaction(SIGPIPE, nullptr, &seen);
    if (seen.sa_handler != handler) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessLimits, DescriptorSoftLimitIsRaisedToTheHardLimit) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 512) ::_exit(0);
    limit.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t raised = raise_open_file_limit();
    ::getrlimit(RLIMIT_NOFILE, &limit);
    ::_exit(limit.rlim_cur == limit.rlim_max && raised == limit.rlim_cur ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::net
