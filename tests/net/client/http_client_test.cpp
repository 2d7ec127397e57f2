#include "net/client/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using test::BodyFraming;
using test::FakeRuntime;
using test::ScriptedAnswer;

HttpClient make_client() {
  auto client = HttpClient::create();
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(client.value());
}

ClientResult<ClientResponse> send(const HttpClient& client, ClientRequest request) {
  return test::run_coroutine(client.send(std::move(request)));
}

ClientRequest get(std::string url) {
  ClientRequest request;
  request.url = std::move(url);
  return request;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpClient, PostsJsonAndReturnsStatusHeadersAndBody) {
  FakeRuntime runtime;
  auto answer = ScriptedAnswer::json(201, R"({"ok":true})");
  answer.headers.push_back({"X-Reply", "yes"});
  runtime.answer("POST", "/api/action", answer);
  const auto client = make_client();

  auto request = ClientRequest::json("POST", runtime.url("/api/action?x=1"), R"({"action":"hide"})");
  request.headers.push_back({"X-Halvex-Controller-Id", "c1"});
  const auto response = send(client, request);

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("x-reply"), "yes");
  const auto received = runtime.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/api/action?x=1");
  EXPECT_EQ(received[0].body, R"({"action":"hide"})");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].header("Content-Length"), "17");
  EXPECT_EQ(received[0].header("X-Halvex-Controller-Id"), "c1");
  EXPECT_EQ(received[0].header("Host"), "127.0.0.1:" + std::to_string(runtime.port()));
}

TEST(HttpClient, ReturnsErrorStatusesAsResponses) {
  FakeRuntime runtime;
  runtime.answer("GET", "/api/status", ScriptedAnswer::text(503, "busy"));
  const auto client = make_client();

  const auto busy = send(client, get(runtime.url("/api/status")));
  const auto missing = send(client, get(runtime.url("/api/headsets")));

  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, ReturnsRedirectWithoutFollowingIt) {
  FakeRuntime runtime;
  auto redirect = ScriptedAnswer::text(302, "moved");
  redirect.headers.push_back({"Location", runtime.url("/elsewhere")});
  runtime.answer("GET", "/start", redirect);
  runtime.answer("GET", "/elsewhere", ScriptedAnswer::text(200, "followed"));
  const auto client = make_client();

  const auto response = send(client, get(runtime.url("/start")));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), runtime.url("/elsewhere"));
  EXPECT_EQ(runtime.requests().size(), 1u);
}

TEST(HttpClient, SilentServerEndsAtTheDeadline) {
  FakeRuntime runtime;
  runtime.answer("GET", "/api/status", ScriptedAnswer::silence());
  const auto client = make_client();
  auto request = get(runtime.url("/api/status"));
  request.timeout = 300ms;

  const auto started = std::chrono::steady_clock::now();
  const auto response = send(client, request);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Timeout);
  EXPECT_EQ(response.error().message, "request timed out after 300 ms");
  // The error kind shows the deadline ended it; how much later the test got to run is not its
  // concern, but a deadline never fires early.
  EXPECT_GE(elapsed, 300ms);
}

TEST(HttpClient, DeadlineCoversTheBodyNotOnlyTheHead) {
  FakeRuntime runtime;
  auto trickle = ScriptedAnswer::text(200, "partial");
  trickle.framing = BodyFraming::Chunked;
  trickle.hold_open = true;
  runtime.answer("GET", "/slow", trickle);
  const auto client = make_client();
  auto request = get(runtime.url("/slow"));
  request.timeout = 300ms;

  const auto response = send(client, request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Timeout);
}

TEST(HttpClient, RefusedConnectionIsReportedAsConnectFailure) {
  const auto client = make_client();
  const auto port = closed_port();

  const auto response = send(client, get("http://127.0.0.1:" + std::to_string(port) + "/api/status"));

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Connect);
  EXPECT_EQ(response.error().message,
            "connection to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused");
}

TEST(HttpClient, BodyShorterThanAnnouncedIsAProtocolFailure) {
  FakeRuntime runtime;
  auto truncated = ScriptedAnswer::text(200, "0123456789");
  truncated.announced_length = 100;
  runtime.answer("GET", "/cut", truncated);
  const auto client = make_client();

  const auto response = send(client, get(runtime.url("/cut")));

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Protocol);
}

TEST(HttpClient, UnsafeHeaderValueIsRefusedBeforeConnecting) {
  FakeRuntime runtime;
  const auto client = make_client();
  auto request = get(runtime.url("/api/action"));
  request.headers.push_back({"X-Halvex-Trust-Token", "t1\r\nX-Injected: 1"});

  const auto response = send(client, request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::InvalidRequest);
  EXPECT_EQ(runtime.connections(), 0u);
}

TEST(HttpClient, InvalidUrlIsAnError) {
  const auto response = send(make_client(), get("127.0.0.1:8080/api/status"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::InvalidUrl);
}

struct CapCase {
  BodyFraming framing;
  std::size_t body_size;
  bool accepted;
};

const char* framing_name(BodyFraming framing) {
  switch (framing) {
    case BodyFraming::ContentLength:
      return "ContentLength";
    case BodyFraming::Chunked:
      return "Chunked";
    case BodyFraming::UntilClose:
      return "UntilClose";
  }
  return "?";
}

void PrintTo(const CapCase& c, std::ostream* out) { *out << framing_name(c.framing) << " " << c.body_size; }

class HttpClientBodyCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(HttpClientBodyCap, AcceptsUpToTheCapAndRefusesOneByteMore) {
  FakeRuntime runtime;
  ScriptedAnswer answer;
  answer.body = std::string(GetParam().body_size, 'b');
  answer.framing = GetParam().framing;
  runtime.answer("GET", "/body", answer);
  auto request = get(runtime.url("/body"));
  request.max_body_bytes = 1000;

  const auto response = send(make_client(), request);

  if (GetParam().accepted) {
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body.size(), GetParam().body_size);
  } else {
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ClientErrorKind::BodyTooLarge);
    EXPECT_EQ(response.error().message, "response body exceeds the limit of 1000 bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpClientBodyCap,
                         ::testing::Values(CapCase{BodyFraming::ContentLength, 1000, true},
                                           CapCase{BodyFraming::ContentLength, 1001, false},
                                           CapCase{BodyFraming::Chunked, 1000, true},
                                           CapCase{BodyFraming::Chunked, 1001, false},
                                           CapCase{BodyFraming::UntilClose, 1000, true},
                                           CapCase{BodyFraming::UntilClose, 1001, false}));

// With an error-body cap, an oversized error answer keeps its status and the start of its body (a
// 401 must stay a 401), while a 2xx body is still held to the main cap. The error body is held
// open past the cap, so a client that read on would only end at its deadline.
struct ErrorCapCase {
  unsigned status;
  BodyFraming framing;
  std::size_t body_size;
  std::optional<std::size_t> kept;  // none: refused as too large
};

void PrintTo(const ErrorCapCase& c, std::ostream* out) {
  *out << c.status << " " << framing_name(c.framing) << " " << c.body_size;
}

class HttpClientErrorBodyCap : public ::testing::TestWithParam<ErrorCapCase> {};

TEST_P(HttpClientErrorBodyCap, ErrorBodiesAreCutSuccessBodiesAreCapped) {
  FakeRuntime runtime;
  ScriptedAnswer answer;
  answer.status = GetParam().status;
  answer.body = std::string(GetParam().body_size, 'e');
  answer.framing = GetParam().framing;
  answer.hold_open = GetParam().status >= 300;
  runtime.answer("GET", "/body", answer);
  auto request = get(runtime.url("/body"));
  request.max_body_bytes = 1000;
  request.max_error_body_bytes = 100;
  request.timeout = 30s;

  const auto response = send(make_client(), request);

  if (GetParam().kept) {
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, GetParam().status);
    EXPECT_EQ(response->body, std::string(*GetParam().kept, 'e'));
  } else {
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ClientErrorKind::BodyTooLarge);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpClientErrorBodyCap,
                         ::testing::Values(ErrorCapCase{401, BodyFraming::ContentLength, 100 * 1024, 100},
                                           ErrorCapCase{401, BodyFraming::Chunked, 100 * 1024, 100},
                                           ErrorCapCase{500, BodyFraming::UntilClose, 100 * 1024, 100},
                                           ErrorCapCase{200, BodyFraming::ContentLength, 1000, 1000},
                                           ErrorCapCase{200, BodyFraming::ContentLength, 1001, std::nullopt},
                                           ErrorCapCase{200, BodyFraming::Chunked, 1001, std::nullopt},
                                           ErrorCapCase{200, BodyFraming::UntilClose, 1001, std::nullopt}));

// The server sends (or announces) 10 MB and then holds the connection without ending the body: a
// client that read everything before judging the size would only end at its deadline.
}  // namespace
}  // namespace qm::net

namespace qm::test {
void PrintTo(BodyFraming framing, std::ostream* out) { *out << qm::net::framing_name(framing); }
}  // namespace qm::test

namespace qm::net {
namespace {

class HttpClientLargeBody : public ::testing::TestWithParam<BodyFraming> {};

TEST_P(HttpClientLargeBody, TenMegabytesAgainstOneMegabyteCapIsRefusedEarly) {
  constexpr std::size_t kTenMegabytes = 10u * 1024u * 1024u;
  FakeRuntime runtime;
  ScriptedAnswer answer;
  answer.framing = GetParam();
  answer.hold_open = true;
  if (GetParam() == BodyFraming::ContentLength) {
    answer.announced_length = kTenMegabytes;
  } else {
    answer.body = std::string(kTenMegabytes, 'x');
  }
  runtime.answer("GET", "/archive", answer);
  auto request = get(runtime.url("/archive"));
  request.max_body_bytes = 1024u * 1024u;
  request.timeout = 5s;

  const auto response = send(make_client(), request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::BodyTooLarge) << response.error().message;
}

INSTANTIATE_TEST_SUITE_P(Framings, HttpClientLargeBody,
                         ::testing::Values(BodyFraming::ContentLength, BodyFraming::Chunked,
                                           BodyFraming::UntilClose));

// One shared client used by several threads at once; each answer waits 200 ms, so requests that
// ran one after another would take 1.6 s.
// One client shared by many callers carries their requests side by side: all eight reach a runtime
// that answers none of them, which a client queueing requests behind each other never does.
TEST(HttpClient, SharedClientCarriesConcurrentRequestsAtOnce) {
  auto runtime = std::make_unique<FakeRuntime>();
  runtime->answer("GET", "/held", ScriptedAnswer::silence());
  const auto client = make_client();
  boost::asio::io_context io;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    auto request = get(runtime->url("/held"));
    request.timeout = 120s;
    boost::asio::co_spawn(
        io,
        [&, request]() -> boost::asio::awaitable<void> {
          const auto response = co_await client.send(request);
          EXPECT_FALSE(response);
          ++ended;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  const auto arrived = runtime->wait_for_requests(8, 20s);
  runtime.reset();  // drops the held connections: every request ends with an error
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(arrived.has_value());
  EXPECT_EQ(ended.load(), 8);
}

// Deadlines firing on several threads at once while the abandoned exchanges wind down: every
// caller gets Timeout and nothing outlives what it uses (the sanitizers watch this one).
TEST(HttpClient, ConcurrentDeadlinesOnSeveralThreadsEachEndTheirOwnRequest) {
  FakeRuntime runtime;
  runtime.answer("GET", "/silent", ScriptedAnswer::silence());
  runtime.answer("GET", "/fast", ScriptedAnswer::text(200, "ok"));
  boost::asio::io_context io;
  std::atomic<int> timed_out{0};
  std::atomic<int> answered{0};
  for (int i = 0; i < 12; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          // A client per request, as pairing and preload make them: cheap enough not to stall the
          // other requests' threads.
          const auto client = make_client();
          auto request = get(runtime.url(i % 2 == 0 ? "/silent" : "/fast"));
          request.timeout = 150ms;
          const auto response = co_await client.send(request);
          if (!response && response.error().kind == ClientErrorKind::Timeout) ++timed_out;
          if (response && response->status == 200) ++answered;
        },
        boost::asio::detached);
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(timed_out.load(), 6);
  EXPECT_EQ(answered.load(), 6);
}

// A caller cancelled just as its answer arrives: the cancellation may reach the request after
// the request has ended, and must then find nothing freed (the sanitizers watch this one).
TEST(HttpClient, CancellationRacingTheAnswerTouchesNothingFreed) {
  FakeRuntime runtime;
  runtime.answer("GET", "/fast", ScriptedAnswer::text(200, "ok"));
  const auto client = make_client();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  constexpr std::size_t kCalls = 200;
  std::size_t ended = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto strand = boost::asio::make_strand(io);
    auto leave = std::make_shared<boost::asio::cancellation_signal>();
    std::promise<void> done;
    boost::asio::co_spawn(
        strand, client.send(get(runtime.url("/fast"))),
        boost::asio::bind_cancellation_slot(
            leave->slot(), [&](std::exception_ptr, ClientResult<ClientResponse>) { done.set_value(); }));
    ASSERT_TRUE(runtime.wait_for_requests(i + 1, 20s).has_value());
    boost::asio::post(strand, [leave] { leave->emit(boost::asio::cancellation_type::terminal); });
    if (done.get_future().wait_for(20s) == std::future_status::ready) ++ended;
    // The emit may still be queued after the call ended; it must run before the signal goes.
    std::promise<void> drained;
    boost::asio::post(strand, [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  work.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ended, kCalls);
}

// Kept connections: a connection is used again only after a whole answer that leaves it open.
struct KeepAliveCase {
  const char* name;
  std::size_t idle_connections;
  ScriptedAnswer answer;
  std::size_t connections_for_three_requests;
};

ScriptedAnswer answer_with_header(std::string name, std::string value) {
  auto answer = ScriptedAnswer::json(200, "{}");
  answer.headers.push_back({std::move(name), std::move(value)});
  return answer;
}

ScriptedAnswer answer_until_close() {
  auto answer = ScriptedAnswer::text(200, "body");
  answer.framing = BodyFraming::UntilClose;
  return answer;
}

class HttpClientKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(HttpClientKeepAlive, UsesAConnectionAgainOnlyWhenTheAnswerAllows) {
  FakeRuntime runtime;
  runtime.answer("POST", "/api/action", GetParam().answer);
  HttpClientOptions options;
  options.idle_connections = GetParam().idle_connections;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    const auto response = send(*client, ClientRequest::json("POST", runtime.url("/api/action"),
                                                            "{\"n\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_EQ(runtime.connections(), GetParam().connections_for_three_requests);
  EXPECT_EQ(runtime.requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientKeepAlive,
    ::testing::Values(
        KeepAliveCase{"KeptConnectionCarriesEveryRequest", 2, ScriptedAnswer::json(200, "{}"), 1},
        KeepAliveCase{"NoneKeptByDefault", 0, ScriptedAnswer::json(200, "{}"), 3},
        KeepAliveCase{"PeerAskingToCloseIsNotKept", 2, answer_with_header("Connection", "close"), 3},
        KeepAliveCase{"BodyEndingAtCloseIsNotKept", 2, answer_until_close(), 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A skipped redirect body is left unread: it counts against no cap, and the connection it came on
// is not used again (its unread bytes would be taken for the next answer).
TEST(HttpClientRedirectBody, IsSkippedAndItsConnectionDropped) {
  FakeRuntime runtime;
  auto moved = ScriptedAnswer::text(302, std::string(100 * 1024, 'r'));
  moved.headers.push_back({"Location", "/there"});
  runtime.answer("GET", "/here", moved);
  runtime.answer("GET", "/there", ScriptedAnswer::text(200, "arrived"));
  HttpClientOptions options;
  options.idle_connections = 2;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);

  auto request = get(runtime.url("/here"));
  request.max_body_bytes = 1000;
  request.skip_redirect_body = true;
  const auto redirect = send(*client, request);
  ASSERT_TRUE(redirect) << redirect.error().message;
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header("location"), "/there");
  EXPECT_EQ(redirect->body, "");

  request.url = runtime.url("/there");
  const auto final_answer = send(*client, request);
  ASSERT_TRUE(final_answer) << final_answer.error().message;
  EXPECT_EQ(final_answer->body, "arrived");
  EXPECT_EQ(runtime.connections(), 2u);
}

class HttpClientDownload : public ::testing::Test {
 protected:
  ClientResult<DownloadResponse> download(ClientRequest request) {
    return test::run_coroutine(client_.download_to_file(std::move(request), destination_, pool_));
  }
  // Only the destination may be left in the folder: no temporary file survives.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::shared_ptr<async::BlockingPool> pool_ = std::make_shared<async::BlockingPool>(1);
  FakeRuntime runtime_;
  test::TempFolder folder_;
  std::filesystem::path destination_ = folder_ / "model.zip";
  HttpClient client_ = make_client();
};

TEST_F(HttpClientDownload, StreamsTheBodyIntoTheFile) {
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ScriptedAnswer answer;
  answer.body = body;
  answer.framing = BodyFraming::Chunked;
  runtime_.answer("GET", "/archive", answer);
  folder_.write_file("model.zip", "old");

  const auto response = download(get(runtime_.url("/archive")));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body_bytes, body.size());
  EXPECT_EQ(read_file(destination_), body);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"model.zip"});
}

TEST_F(HttpClientDownload, OversizedBodyKeepsTheOldFileAndLeavesNoPartialOne) {
  ScriptedAnswer answer;
  answer.body = std::string(5000, 'z');
  answer.framing = BodyFraming::UntilClose;
  runtime_.answer("GET", "/archive", answer);
  folder_.write_file("model.zip", "old");
  auto request = get(runtime_.url("/archive"));
  request.max_body_bytes = 4096;

  const auto response = download(request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::BodyTooLarge);
  EXPECT_EQ(read_file(destination_), "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"model.zip"});
}

TEST_F(HttpClientDownload, TimedOutDownloadLeavesNoPartialFile) {
  ScriptedAnswer answer;
  answer.body = std::string(2000, 'z');
  answer.framing = BodyFraming::Chunked;
  answer.hold_open = true;
  runtime_.answer("GET", "/archive", answer);
  auto request = get(runtime_.url("/archive"));
  request.timeout = 300ms;

  const auto response = download(request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Timeout);
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(HttpClientDownload, ErrorStatusDoesNotTouchTheFile) {
  runtime_.answer("GET", "/archive", ScriptedAnswer::text(403, "denied"));
  folder_.write_file("model.zip", "old");

  const auto response = download(get(runtime_.url("/archive")));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(response->body_bytes, 0u);
  EXPECT_EQ(read_file(destination_), "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"model.zip"});
}

TEST_F(HttpClientDownload, UnwritableDestinationFailsBeforeAnyRequest) {
  const auto response = test::run_coroutine(
      client_.download_to_file(get(runtime_.url("/archive")), folder_ / "missing" / "model.zip", pool_));

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::File);
  EXPECT_EQ(runtime_.connections(), 0u);
}

// The file is created, written, flushed and renamed on the pool, never on the thread that runs
// the request: while the pool's one thread is held, the download has made no file at all,
// although the request's thread is free; once the pool is let go the download completes.
TEST_F(HttpClientDownload, FileWorkWaitsForThePoolNotTheRequestThread) {
  ScriptedAnswer answer;
  answer.body = std::string(200'000, 'q');
  runtime_.answer("GET", "/archive", answer);

  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    std::function<void()> hold = [&holding, released] {
      holding.set_value();
      released.wait();
    };
    EXPECT_TRUE(test::run_coroutine(pool_->run(std::move(hold))));
  });
  holding.get_future().wait();

  std::optional<ClientResult<DownloadResponse>> result;
  const std::vector<std::string> while_held = test::run_coroutine(
      [](auto& fixture, std::promise<void>& release, std::optional<ClientResult<DownloadResponse>>& result)
          -> boost::asio::awaitable<std::vector<std::string>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor,
            [&fixture, &result]() -> boost::asio::awaitable<void> {
              result.emplace(co_await fixture.client_.download_to_file(get(fixture.runtime_.url("/archive")),
                                                                       fixture.destination_, fixture.pool_));
            },
            boost::asio::detached);
        // One turn of the request's thread: the download runs up to its first wait.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        std::vector<std::string> seen = fixture.folder_entries();
        release.set_value();
        co_return seen;  // the download finishes before run_coroutine returns
      }(*this, release, result));
  holder.join();

  EXPECT_TRUE(while_held.empty());
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ((*result)->body_bytes, 200'000u);
  EXPECT_EQ(read_file(destination_), answer.body);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"model.zip"});
}

}  // namespace
}  // namespace qm::net
