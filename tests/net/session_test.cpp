// The connection coroutine against real sockets: requests split at every byte, pipelined,
// truncated and oversized; keep-alive, HEAD, body caps, timeouts and graceful shutdown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "async/watch.hpp"
#include "net/body_limit.hpp"
#include "net/body_stream.hpp"
#include "net/file_descriptor.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/test_server.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::TestServer;

// How long a wait for something that must happen may last: only a failing test waits this long. It
// is many times the deadlines under test, yet below every default deadline (10 s for a request head),
// so a deadline option that was not applied still shows.
constexpr auto kPatience = 8s;

// Answers with what it saw, so a test can check the request the session built.
boost::asio::awaitable<Response> echo(Request& req) {
  std::string seen =
      std::string(method_name(req.method)) + " " + req.path + " ?" + req.query + " [" + req.body + "]";
  co_return Response::text(200, seen);
}

Router echo_router() {
  Router r;
  r.route("/echo", {Method::Get, Method::Post}, echo);
  r.post("/limited", [](Request& req) -> boost::asio::awaitable<Response> {
    Extracted<std::string_view> body = read_body(req);
    if (!body) co_return std::move(body).rejection();
    co_return Response::text(200, std::to_string(body->size()));
  });
  r.layer(body_limit_layer(1024));
  Router outer = Router::around(std::move(r));
  outer.get("/peer", [](Request& req) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, req.peer ? req.peer->to_string() : "none");
  });
  return outer;
}

const std::string kPost =
    "POST /echo?x=1 HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
const std::string kChunkedPost =
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
    "chunked\r\n\r\n3\r\nhel\r\n2;ext=1\r\nlo\r\n0\r\n\r\n";

TEST(Session, RequestSplitAtEveryByteIsReadWhole) {
  TestServer server(echo_router());
  for (const std::string& request : {kPost, kChunkedPost}) {
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
      RawClient client(server.port());
      client.send(request.substr(0, cut));
      client.send(request.substr(cut));
      auto r = client.read_response();
      ASSERT_TRUE(r) << "cut at " << cut;
      EXPECT_EQ(r->status, 200u) << "cut at " << cut;
      EXPECT_NE(r->body.find("[hello]"), std::string::npos) << "cut at " << cut << ": " << r->body;
    }
  }
}

TEST(Session, PipelinedRequestsSentOneByteAtATimeAreEachAnswered) {
  TestServer server(echo_router());
  RawClient client(server.port());
  // Every byte its own segment: the session meets every partial state of both requests, including
  // the boundary between them.
  const std::string both = kChunkedPost + kPost;
  for (char c : both) client.send(std::string_view(&c, 1));
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "POST /echo ? [hello]");
  EXPECT_EQ(second->body, "POST /echo ?x=1 [hello]");
}

TEST(Session, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  TestServer server(echo_router());
  RawClient client(server.port());
  client.send("GET /echo?n=1 HTTP/1.1\r\nHost: t\r\n\r\n" + kPost +
              "HEAD /echo?n=3 HTTP/1.1\r\nHost: t\r\n\r\n" + "GET /echo?n=4 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a = client.read_response();
  auto b = client.read_response();
  auto c = client.read_response(/*head_request=*/true);
  auto d = client.read_response();
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->body, "GET /echo ?n=1 []");
  EXPECT_EQ(b->body, "POST /echo ?x=1 [hello]");
  // HEAD gets the length GET would have sent and no body: the next answer follows directly.
  EXPECT_EQ(*c->headers.find("content-length"), std::to_string(std::string("HEAD /echo ?n=3 []").size()));
  EXPECT_EQ(d->body, "GET /echo ?n=4 []");
}

TEST(Session, ContentLengthIsHonouredExactlyAndExtraBytesAreTheNextRequest) {
  TestServer server(echo_router());
  RawClient client(server.port());
  // Announces 5 bytes and sends more: what follows the five is the next request, not body.
  client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhelloGET /echo?n=2 HTTP/1.1\r\nHost: "
      "t\r\n\r\n");
  auto r = client.read_response();
  auto next = client.read_response();
  ASSERT_TRUE(r && next);
  EXPECT_EQ(r->body, "POST /echo ? [hello]");
  EXPECT_EQ(next->body, "GET /echo ?n=2 []");
}

struct TargetCase {
  const char* name;
  std::string target;
  std::string seen;  // what the echo route answers
};

class RequestTarget : public ::testing::TestWithParam<TargetCase> {};

// The absolute form names the same resource as the path alone; routing and layers see the path.
TEST_P(RequestTarget, IsRoutedByItsPathAndQuery) {
  TestServer server(echo_router());
  RawClient client(server.port());
  client.send("GET " + GetParam().target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RequestTarget,
    ::testing::Values(TargetCase{"Origin", "/echo?x=1", "GET /echo ?x=1 []"},
                      TargetCase{"Absolute", "http://t/echo?x=1", "GET /echo ?x=1 []"},
                      TargetCase{"AbsoluteWithPortAndUpperCaseScheme", "HTTP://127.0.0.1:80/echo",
                                 "GET /echo ? []"},
                      TargetCase{"AbsoluteHttps", "https://t/echo", "GET /echo ? []"},
                      // A fragment ends the path and the query; a '#' inside the query does too.
                      TargetCase{"Fragment", "/echo#a", "GET /echo ? []"},
                      TargetCase{"QueryThenFragment", "/echo?x=1#a?b", "GET /echo ?x=1 []"},
                      TargetCase{"AbsoluteWithFragment", "http://t/echo#a", "GET /echo ? []"}),
    [](const auto& info) { return info.param.name; });

TEST(Session, AbsoluteTargetWithoutPathIsTheRoot) {
  Router r;
  r.get("/", echo);
  TestServer server(std::move(r));
  RawClient client(server.port());
  client.send("GET http://t?x=1 HTTP/1.1\r\nHost: t\r\n\r\nGET http://t HTTP/1.1\r\nHost: t\r\n\r\n");
  auto with_query = client.read_response();
  auto bare = client.read_response();
  ASSERT_TRUE(with_query && bare);
  EXPECT_EQ(with_query->body, "GET / ?x=1 []");
  EXPECT_EQ(bare->body, "GET / ? []");
}

struct TruncatedCase {
  const char* name;
  std::string bytes;
};

class TruncatedRequest : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedRequest, ClosesWithoutAnswerAndKeepsServing) {
  TestServer server(echo_router());
  {
    RawClient client(server.port());
    client.send(GetParam().bytes);
    client.close_send();
    EXPECT_FALSE(client.read_response(false, 2s));
    EXPECT_TRUE(client.closed_within(kPatience));
  }
  RawClient next(server.port());
  next.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = next.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TruncatedRequest,
    ::testing::Values(
        TruncatedCase{"HeaderCut", "GET /echo HTTP/1.1\r\nHost: t\r\n"},
        TruncatedCase{"BodyCut", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhello"},
        TruncatedCase{"ChunkCut",
                      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe"},
        TruncatedCase{"ChunkSizeCut",
                      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5"},
        TruncatedCase{
            "LastChunkCut",
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n0\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Session, MalformedRequestLineIsAnswered400AndClosed) {
  TestServer server(echo_router());
  RawClient client(server.port());
  client.send("GET /echo HTTP/9\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_TRUE(client.closed_within(kPatience));
}

struct FramingCase {
  const char* name;
  std::string head;              // the request head up to its blank line
  std::string answer_body = "";  // what the 400 says
};

class AmbiguousFraming : public ::testing::TestWithParam<FramingCase> {};

// A body whose length the session cannot know for sure must not be guessed at: a guess that differs
// from a proxy's lets the bytes after it pass as a request of their own.
TEST_P(AmbiguousFraming, IsAnswered400AndNothingAfterItIsServed) {
  TestServer server(echo_router());
  RawClient client(server.port());
  client.send(GetParam().head + "5\r\nhello\r\n0\r\n\r\nGET /echo?smuggled HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->body, GetParam().answer_body);
  EXPECT_FALSE(client.read_response(false, 1s));
  EXPECT_TRUE(client.closed_within(kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    Heads, AmbiguousFraming,
    ::testing::Values(
        FramingCase{
            "LengthAndChunked",
            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        FramingCase{
            "ChunkedAndLength",
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
        FramingCase{"TwoLengths",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
        FramingCase{"LengthNotANumber", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5x\r\n\r\n"},
        FramingCase{"LengthOverflows",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        FramingCase{"UnknownCoding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"},
        FramingCase{"ChunkedNotLast",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
        FramingCase{"UnknownCodingAndLength",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"},
        FramingCase{"ChunkedTwice",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n"},
        // The head was fine, so the body's own fault is named.
        FramingCase{"BadChunkSize",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                    "Failed to buffer the request body: bad chunk"}),
    [](const auto& info) { return info.param.name; });

TEST(Session, OversizedHeaderIsAnswered431AndClosed) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  TestServer server(echo_router(), options);
  RawClient client(server.port());
  client.send("GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431u);
  EXPECT_TRUE(client.closed_within(kPatience));
}

struct BodyCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
};

std::string chunked_body(std::size_t total, std::size_t piece) {
  return test::chunks(total, piece) + "0\r\n\r\n";
}

std::string sized_post(std::size_t n) {
  return "POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'b');
}
std::string chunked_post(std::size_t n) {
  return "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body(n, 100);
}

class BodyLimit : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyLimit, CountsTheBytesThatArrive) {
  ServerOptions options;
  options.max_body_bytes = 4096;  // the server's cap; the route's own limit is 1024
  TestServer server(echo_router(), options);
  RawClient client(server.port());
  client.send(GetParam().request);
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_EQ(r->body, GetParam().body);
  if (r->status == 413) {
    EXPECT_EQ(*r->headers.find("content-type"), "text/plain; charset=utf-8");
  }
}

const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";

INSTANTIATE_TEST_SUITE_P(Sizes, BodyLimit,
                         ::testing::Values(BodyCase{"AtLimit", sized_post(1024), 200, "1024"},
                                           BodyCase{"OverLimit", sized_post(1025), 413, kTooLarge},
                                           BodyCase{"OverServerCap", sized_post(5000), 413, kTooLarge},
                                           BodyCase{"ChunkedAtLimit", chunked_post(1024), 200, "1024"},
                                           BodyCase{"ChunkedOverLimit", chunked_post(1025), 413, kTooLarge},
                                           BodyCase{"ChunkedOverServerCap", chunked_post(6000), 413,
                                                    kTooLarge}),
                         [](const auto& info) { return info.param.name; });

TEST(Session, BodyOverTheCapClosesTheConnectionAfterTheAnswer) {
  ServerOptions options;
  options.max_body_bytes = 4096;
  TestServer server(echo_router(), options);
  RawClient client(server.port());
  client.send(chunked_post(6000) + "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(*r->headers.find("connection"), "close");
  EXPECT_TRUE(client.closed_within(kPatience));
}

TEST(Session, ExpectContinueGetsInterimAnswerBeforeTheBody) {
  TestServer server(echo_router());
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hello");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo ? [hello]");
}

TEST(Session, ConnectionCloseAndHttp10AreHonoured) {
  TestServer server(echo_router());
  for (const std::string& request :
       {std::string("GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"),
        std::string("GET /echo HTTP/1.0\r\n\r\n")}) {
    RawClient client(server.port());
    client.send(request);
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(*r->headers.find("connection"), "close");
    EXPECT_TRUE(client.closed_within(kPatience));
  }
}

TEST(Session, HandlersSeeThePeerAddress) {
  TestServer server(echo_router());
  RawClient client(server.port());
  client.send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1:" + std::to_string(client.local_port()));
}

TEST(Session, Ipv6ListenerReportsIpv6Peer) {
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(echo_router(), ServerOptions{}, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  RawClient client(server->port(), /*ipv6=*/true);
  client.send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[::1]:" + std::to_string(client.local_port()));
}

TEST(Session, PeerAddressIsLeftOutWhenTheServerDoesNotProvideIt) {
  ServerOptions options;
  options.provide_peer_address = false;
  TestServer server(echo_router(), options);
  RawClient client(server.port());
  client.send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "none");
}

TEST(Session, StalledHeaderAndIdleConnectionsAreClosedByTheirDeadlines) {
  ServerOptions options;
  options.header_timeout = 200ms;
  options.idle_timeout = 300ms;
  TestServer server(echo_router(), options);

  RawClient stalled(server.port());
  stalled.send("GET /echo HTTP/1.1\r\nHo");
  EXPECT_TRUE(stalled.closed_within(kPatience));

  RawClient idle(server.port());
  idle.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.read_response());
  EXPECT_TRUE(idle.closed_within(kPatience));

  RawClient silent(server.port());
  EXPECT_TRUE(silent.closed_within(kPatience));
}

Router router_with(std::string path, Handler h) {
  Router r;
  r.get(path, std::move(h));
  return r;
}

TEST(Session, HandlerExceptionIsAnswered500) {
  TestServer server(router_with("/boom", [](Request&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("bug");
    co_return Response::empty(200);
  }));
  RawClient client(server.port());
  client.send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
}

class ThrowingStream final : public BodyStream {
 public:
  boost::asio::awaitable<std::optional<std::string>> next() override {
    throw std::runtime_error("broken source");
    co_return std::nullopt;
  }
};

TEST(Session, ThrowingBodyStreamEndsOnlyItsOwnConnection) {
  TestServer server(router_with("/stream", [](Request&) -> boost::asio::awaitable<Response> {
    Response r;
    r.stream = std::make_shared<ThrowingStream>();
    co_return r;
  }));
  RawClient client(server.port());
  client.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(client.read_response(false, 2s));  // the chunked body never ends properly
  RawClient next(server.port());
  next.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = next.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
}

TEST(Session, HeaderValueWithLineBreakIsNeverWritten) {
  TestServer server(router_with("/split", [](Request&) -> boost::asio::awaitable<Response> {
    Response r = Response::text(200, "x");
    r.headers.add("x-echo", "a\r\nSet-Cookie: forged=1");
    co_return r;
  }));
  RawClient client(server.port());
  client.send("GET /split HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
  EXPECT_FALSE(r->headers.contains("set-cookie"));
}

TEST(Session, FileBodyIsStreamedInPiecesAndHeadSendsOnlyItsLength) {
  const qm::test::TempFolder folder;
  const std::filesystem::path& dir = folder.path();
  std::string content;
  for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(dir / "big.bin", std::ios::binary) << content;

  Router r;
  r.get("/whole", [&](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::file_region(dir / "big.bin", 0, content.size(), "application/octet-stream");
  });
  r.get("/part", [&](Request&) -> boost::asio::awaitable<Response> {
    Response resp = Response::file_region(dir / "big.bin", 70'000, 100, "application/octet-stream");
    resp.status = 206;
    co_return resp;
  });
  r.get("/gone", [&](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::file_region(dir / "missing.bin", 0, 10, "application/octet-stream");
  });
  r.get("/short", [&](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::file_region(dir / "big.bin", content.size() - 10, 100, "application/octet-stream");
  });
  TestServer server(std::move(r));
  RawClient client(server.port());
  client.send(
      "GET /whole HTTP/1.1\r\nHost: t\r\n\r\nGET /part HTTP/1.1\r\nHost: t\r\n\r\nHEAD /whole "
      "HTTP/1.1\r\nHost: t\r\n\r\n");
  auto whole = client.read_response();
  auto part = client.read_response();
  auto head = client.read_response(true);
  ASSERT_TRUE(whole && part && head);
  EXPECT_EQ(whole->body, content);
  EXPECT_EQ(part->status, 206u);
  EXPECT_EQ(part->body, content.substr(70'000, 100));
  EXPECT_EQ(*head->headers.find("content-length"), std::to_string(content.size()));

  // Gone between the handler's look and the write: a clean 404, not a short body.
  RawClient gone(server.port());
  gone.send("GET /gone HTTP/1.1\r\nHost: t\r\n\r\n");
  auto missing = gone.read_response();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);

  // A file shorter than promised ends the connection rather than send short bytes.
  RawClient shorter(server.port());
  shorter.send("GET /short HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(shorter.read_response(false, 2s));
  EXPECT_TRUE(shorter.closed_within(kPatience));
}

// A region of a file the handler opened and then unlinked, so only the descriptor can serve it.
struct DescriptorRegion {
  std::string name;
  std::uint64_t offset;
  std::uint64_t length;
  std::optional<off_t> truncate_to;  // shrinks the file after the handler opened it
};

class DescriptorBody : public testing::TestWithParam<DescriptorRegion> {};

TEST_P(DescriptorBody, IsSentFromTheOpenFileOrEndsTheConnectionWhenShort) {
  const DescriptorRegion& c = GetParam();
  const qm::test::TempFolder folder;
  const auto file = folder / (c.name + ".bin");
  std::string content;
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(file, std::ios::binary) << content;

  TestServer server(router_with("/file", [&](Request&) -> boost::asio::awaitable<Response> {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::filesystem::remove(file);
    if (c.truncate_to) {
      EXPECT_EQ(::ftruncate(fd, *c.truncate_to), 0);
    }
    Response resp = Response::file_region(file, c.offset, c.length, "application/octet-stream");
    resp.file->descriptor = std::make_shared<const FileDescriptor>(fd);
    co_return resp;
  }));
  RawClient client(server.port());
  // A second request behind the first shows the connection stays usable after the body.
  client.send("GET /file HTTP/1.1\r\nHost: t\r\n\r\nGET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  if (c.truncate_to) {
    EXPECT_FALSE(r);
    EXPECT_TRUE(client.closed_within(kPatience));
  } else {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(*r->headers.find("content-length"), std::to_string(c.length));
    EXPECT_EQ(r->body, content.substr(c.offset, c.length));
    auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorBody,
                         testing::Values(DescriptorRegion{"whole", 0, 300'000, std::nullopt},
                                         DescriptorRegion{"middle", 70'000, 100, std::nullopt},
                                         DescriptorRegion{"tail", 299'990, 10, std::nullopt},
                                         DescriptorRegion{"empty", 5, 0, std::nullopt},
                                         DescriptorRegion{"shrunk", 0, 300'000, 1000}),
                         [](const auto& info) { return info.param.name; });

// Waits for the server to have no connection left, up to a deadline. Only meaningful once the
// connection it should close is known to be open.
bool all_closed_within(Server& server, std::chrono::milliseconds deadline) {
  return qm::test::wait_for([&] { return server.open_connections() == 0; }, deadline);
}

// An answer far larger than the socket buffers on both sides hold, in each of the three body forms.
struct LargeAnswer {
  const char* name;
  std::function<Response(const std::filesystem::path& dir)> make;
};

class EndlessChunks final : public BodyStream {
 public:
  boost::asio::awaitable<std::optional<std::string>> next() override {
    co_return std::string(64 * 1024, 'e');
  }
};

class PeerThatStopsReading : public ::testing::TestWithParam<LargeAnswer> {};

TEST_P(PeerThatStopsReading, IsClosedByTheWriteDeadline) {
  const qm::test::TempFolder folder;
  ServerOptions options;
  options.io_timeout = 200ms;
  std::atomic<bool> answered{false};
  TestServer server(router_with("/big",
                                [&](Request&) -> boost::asio::awaitable<Response> {
                                  Response r = GetParam().make(folder.path());
                                  answered = true;
                                  co_return r;
                                }),
                    options);
  RawClient client(server.port());
  client.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // The connection is open once the handler has run; only then can its closing be awaited.
  ASSERT_TRUE(qm::test::wait_for([&] { return answered.load(); }, kPatience));
  EXPECT_TRUE(all_closed_within(server.server(), kPatience));
  // What the buffers held arrives, then the end: never the whole body.
  EXPECT_FALSE(client.read_response(false, kPatience));
}

INSTANTIATE_TEST_SUITE_P(Bodies, PeerThatStopsReading,
                         ::testing::Values(LargeAnswer{"File",
                                                       [](const std::filesystem::path& dir) {
                                                         const auto file = dir / "sparse.bin";
                                                         std::ofstream(file, std::ios::binary).close();
                                                         // A hole costs no disk.
                                                         constexpr std::uint64_t kSize = 256ull * 1024 * 1024;
                                                         std::filesystem::resize_file(file, kSize);
                                                         return Response::file_region(
                                                             file, 0, kSize, "application/octet-stream");
                                                       }},
                                           LargeAnswer{"Memory",
                                                       [](const std::filesystem::path&) {
                                                         return Response::text(
                                                             200, std::string(48 * 1024 * 1024, 'm'));
                                                       }},
                                           LargeAnswer{"Stream",
                                                       [](const std::filesystem::path&) {
                                                         Response r;
                                                         r.stream = std::make_shared<EndlessChunks>();
                                                         return r;
                                                       }}),
                         [](const auto& info) { return info.param.name; });

// A peer that sends its request slower than the deadline allows, a byte at a time.
struct SlowSender {
  const char* name;
  std::string at_once;   // sent first, in one piece
  std::string trickled;  // then one byte at a time; empty: the peer stalls
};

class SlowPeer : public ::testing::TestWithParam<SlowSender> {};

// The deadline covers the whole header or body, not each read: a byte now and then does not keep
// the connection open.
TEST_P(SlowPeer, IsCutByOneDeadlineForTheWholeHeaderOrBody) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.io_timeout = 300ms;
  options.idle_timeout = 1h;
  TestServer server(echo_router(), options);
  RawClient client(server.port());
  client.send(GetParam().at_once);
  bool closed = GetParam().trickled.empty() && client.closed_within(kPatience);
  for (char c : GetParam().trickled) {
    client.send(std::string_view(&c, 1));
    if (client.closed_within(40ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "the peer got its whole request through";
  EXPECT_TRUE(all_closed_within(server.server(), kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SlowPeer,
    ::testing::Values(
        SlowSender{"HeaderTrickled", "GET /echo HTTP/1.1\r\n",
                   "X-Slow: " + std::string(200, 'a') + "\r\n\r\n"},
        SlowSender{"BodyTrickled", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200\r\n\r\n",
                   std::string(200, 'b')},
        SlowSender{"BodyStalled", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhe", ""},
        SlowSender{"ChunkedBodyTrickled",
                   "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n",
                   std::string(200, 'b')}),
    [](const auto& info) { return info.param.name; });

TEST(Session, HandlerSlowerThanEveryDeadlineStillGetsItsAnswerOut) {
  ServerOptions options;
  options.header_timeout = 50ms;
  options.idle_timeout = 50ms;
  options.io_timeout = 50ms;
  TestServer server(router_with("/slow",
                                [](Request&) -> boost::asio::awaitable<Response> {
                                  // Deadlines bound waits for the peer, not the handler's own work.
                                  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                                              300ms);
                                  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                                  co_return Response::text(200, "done");
                                }),
                    options);
  RawClient client(server.port());
  client.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // Then the idle deadline applies again.
  EXPECT_TRUE(client.closed_within(kPatience));
}

TEST(Session, ListenerBindFailuresAreReported) {
  boost::asio::io_context io;
  BindResult first = Listener::bind(io, "127.0.0.1", 0);
  ASSERT_TRUE(first);
  BindResult second = Listener::bind(io, "127.0.0.1", first.listener->local_port());
  EXPECT_FALSE(second);
  EXPECT_EQ(second.error, std::errc::address_in_use);
  EXPECT_EQ(Listener::bind(io, "localhost", 0).error, std::errc::invalid_argument);
  EXPECT_EQ(first.listener->local_endpoint_text(),
            "127.0.0.1:" + std::to_string(first.listener->local_port()));
}

TEST(Session, ShutdownFinishesInFlightAnswerAndClosesIdleConnections) {
  // The handler holds its request in flight until the test opens the gate.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto [open_gate, gate] = async::Watch<bool>::channel(false);
  TestServer server(router_with("/slow", [entered, gate](Request&) -> boost::asio::awaitable<Response> {
    async::Watch<bool>::Receiver waiting = gate;
    *entered = true;
    while (!waiting.borrow_and_update()) {
      if (!co_await waiting.changed()) break;
    }
    co_return Response::text(200, "done");
  }));
  RawClient idle(server.port());
  idle.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.read_response());

  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(qm::test::wait_for([&] { return entered->load(); }, kPatience));

  server.server().stop_accepting();
  server.server().shutdown();
  EXPECT_TRUE(idle.closed_within(kPatience));
  ASSERT_TRUE(open_gate.send(true));
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(*r->headers.find("connection"), "close");
  EXPECT_TRUE(busy.closed_within(kPatience));

  ASSERT_TRUE(qm::test::wait_for([&] { return server.accept_end().has_value(); }, kPatience));
  EXPECT_FALSE(*server.accept_end());  // accepting ended because it was asked to
}

}  // namespace
}  // namespace qm::net
