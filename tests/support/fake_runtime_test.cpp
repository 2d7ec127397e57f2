#include "support/fake_runtime.hpp"

#include <gtest/gtest.h>

#include "net/client/http_client.hpp"
#include "support/run_coroutine.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

unsigned status_of(const FakeRuntime& runtime, const std::string& method, const std::string& path,
                   std::string body = "") {
  auto client = net::HttpClient::create();
  net::ClientRequest request;
  request.method = method;
  request.url = runtime.url(path);
  request.body = std::move(body);
  const auto response = run_coroutine(client->send(request));
  return response ? response->status : 0;
}

TEST(FakeRuntime, OneTimeAnswersComeFirstInOrderThenTheStandingOne) {
  FakeRuntime runtime;
  runtime.answer("POST", "/api/action", ScriptedAnswer::json(200, "{}"));
  runtime.answer_once("POST", "/api/action", ScriptedAnswer::json(500, "{}"));
  runtime.answer_once("POST", "/api/action", ScriptedAnswer::json(202, "{}"));

  EXPECT_EQ(status_of(runtime, "POST", "/api/action"), 500);
  EXPECT_EQ(status_of(runtime, "POST", "/api/action"), 202);
  EXPECT_EQ(status_of(runtime, "POST", "/api/action"), 200);
  EXPECT_EQ(status_of(runtime, "GET", "/api/action"), 404);
}

TEST(FakeRuntime, RecordsWhatArrivedAndWaitsForItWithADeadline) {
  FakeRuntime runtime;
  EXPECT_FALSE(runtime.wait_for_requests(1, 20ms));

  EXPECT_EQ(status_of(runtime, "POST", "/api/pair/request?x=1", R"({"label":"desk"})"), 404);

  const auto received = runtime.wait_for_requests(1, 5s);
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 1u);
  const auto& request = received->front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/pair/request?x=1");
  EXPECT_EQ(request.path, "/api/pair/request");
  EXPECT_EQ(request.body, R"({"label":"desk"})");
  EXPECT_EQ(request.header("content-length"), "16");
  EXPECT_EQ(runtime.connections(), 1u);
}

TEST(FakeRuntime, StopsWithAConnectionItNeverAnswered) {
  auto runtime = std::make_unique<FakeRuntime>();
  runtime->answer("GET", "/api/status", ScriptedAnswer::silence());
  auto client = net::HttpClient::create();
  net::ClientRequest request;
  request.url = runtime->url("/api/status");
  request.timeout = 100ms;

  const auto response = run_coroutine(client->send(request));

  EXPECT_FALSE(response);
  runtime.reset();  // must not hang on the held connection
}

}  // namespace
}  // namespace qm::test
