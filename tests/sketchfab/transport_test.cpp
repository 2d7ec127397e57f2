#include "sketchfab/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "provider_fixture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace qm::sketchfab {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;
using test_support::redirect;

constexpr std::string_view kToken = "secret-token-1234";
const std::string kBearer = "Bearer " + std::string(kToken);

class ProviderTransport : public ::testing::Test {
 protected:
  ProviderResult<ProviderResponse> send(std::string_view url, std::chrono::milliseconds limit = 15s,
                                        std::uint64_t bound = 2 * 1024 * 1024,
                                        std::string token = std::string(kToken)) {
    auto client = build_sketchfab_http_client(provider_->client_options());
    EXPECT_TRUE(client.has_value());
    auto target = text::parse_http_url(url);
    EXPECT_TRUE(target.has_value()) << url;
    ProviderRequest request{*target, api_base_url(), SecretText::take(token)};
    return test::run_coroutine(send_sketchfab_request(*client, request, limit, bound));
  }

  std::unique_ptr<test::FakeProvider> provider_ = test_support::start_fake_provider();
};

struct HopCase {
  const char* name;
  const char* start;
  std::vector<std::pair<const char*, ScriptedAnswer>> answers;  // by path
  const char* error;                                            // none: the final answer is 200
  // Per request that reached the provider, in order: its Host and whether it carried the token.
  std::vector<std::pair<const char*, bool>> hops;
};

void PrintTo(const HopCase& c, std::ostream* out) { *out << c.name; }

class ProviderHops : public ProviderTransport, public ::testing::WithParamInterface<HopCase> {};

TEST_P(ProviderHops, FollowTheTrustRuleAndKeepTheTokenAtHome) {
  const HopCase& c = GetParam();
  for (const auto& [path, answer] : c.answers) provider_->server().answer("GET", path, answer);

  const auto response = send(c.start);

  if (c.error == nullptr) {
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "done");
  } else {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, c.error);
  }
  const auto received = provider_->server().requests();
  ASSERT_EQ(received.size(), c.hops.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(received[i].header("host"), c.hops[i].first);
    EXPECT_EQ(received[i].server_name,
              std::string(c.hops[i].first).substr(0, std::string(c.hops[i].first).find(':')));
    if (c.hops[i].second) {
      EXPECT_EQ(received[i].header("authorization"), kBearer);
    } else {
      EXPECT_EQ(received[i].header("authorization"), std::nullopt);
    }
  }
}

const ScriptedAnswer kDone = ScriptedAnswer::text(200, "done");

ScriptedAnswer bare_status(unsigned status) {
  ScriptedAnswer answer;
  answer.status = status;
  return answer;
}
constexpr const char* kApi = "api.sketchfab.com";

INSTANTIATE_TEST_SUITE_P(
    TrustAndToken, ProviderHops,
    ::testing::Values(HopCase{"three redirects then an answer",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://api.sketchfab.com/v3/b")},
                               {"/v3/b", redirect("/v3/c", 301)},
                               {"/v3/c", redirect("d", 307)},
                               {"/v3/d", kDone}},
                              nullptr,
                              {{kApi, true}, {kApi, true}, {kApi, true}, {kApi, true}}},
                      HopCase{"a fourth redirect is refused",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("/v3/b")},
                               {"/v3/b", redirect("/v3/c")},
                               {"/v3/c", redirect("/v3/d")},
                               {"/v3/d", redirect("/v3/e")},
                               {"/v3/e", kDone}},
                              "provider redirect limit exceeded",
                              {{kApi, true}, {kApi, true}, {kApi, true}, {kApi, true}}},
                      HopCase{"a fourth redirect without Location is the limit too",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("/v3/b")},
                               {"/v3/b", redirect("/v3/c")},
                               {"/v3/c", redirect("/v3/d")},
                               {"/v3/d", ScriptedAnswer::text(302, "")}},
                              "provider redirect limit exceeded",
                              {{kApi, true}, {kApi, true}, {kApi, true}, {kApi, true}}},
                      HopCase{"a 304 without Location is a redirect without Location",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", bare_status(304)}},
                              "provider redirect missing location",
                              {{kApi, true}}},
                      HopCase{"download host gets no token, nor does the API after it",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://media.sketchfabusercontent.com/f")},
                               {"/f", redirect("https://api.sketchfab.com/v3/g")},
                               {"/v3/g", kDone}},
                              nullptr,
                              {{kApi, true}, {"media.sketchfabusercontent.com", false}, {kApi, false}}},
                      HopCase{"another provider subdomain gets no token",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://www.sketchfab.com/x")}, {"/x", kDone}},
                              nullptr,
                              {{kApi, true}, {"www.sketchfab.com", false}}},
                      HopCase{"the API host on another port gets no token",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://api.sketchfab.com:8443/v3/p")}, {"/v3/p", kDone}},
                              nullptr,
                              {{kApi, true}, {"api.sketchfab.com:8443", false}}},
                      HopCase{"the bare download domain is refused",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://sketchfabusercontent.com/x")}, {"/x", kDone}},
                              "provider redirected to an untrusted URL",
                              {{kApi, true}}},
                      HopCase{"plain http is refused",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("http://api.sketchfab.com/v3/x")}, {"/v3/x", kDone}},
                              "provider redirected to an untrusted URL",
                              {{kApi, true}}},
                      HopCase{"an IP host is refused",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://127.0.0.1/v3/x")}, {"/v3/x", kDone}},
                              "provider redirected to an untrusted URL",
                              {{kApi, true}}},
                      HopCase{"a look-alike domain is refused",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://evilsketchfab.com/x")}, {"/x", kDone}},
                              "provider redirected to an untrusted URL",
                              {{kApi, true}}},
                      HopCase{"another scheme is refused",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("ftp://api.sketchfab.com/x")}},
                              "provider redirected to an untrusted URL",
                              {{kApi, true}}},
                      HopCase{"a user name on a trusted host is refused as userinfo",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://user@api.sketchfab.com/v3/x")}, {"/v3/x", kDone}},
                              "provider URL must not contain userinfo",
                              {{kApi, true}}},
                      HopCase{"non-ASCII bytes in Location are refused",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://api.sketchfab.com/v3/\xc3\xa9")}},
                              "provider redirect location is invalid",
                              {{kApi, true}}},
                      HopCase{"a Location that does not parse ends with the parser's text",
                              "https://api.sketchfab.com/v3/a",
                              {{"/v3/a", redirect("https://[::1/x")}},
                              "not a URL: unclosed IPv6 address",
                              {{kApi, true}}},
                      HopCase{"an untrusted first hop sends nothing",
                              "https://example.com/v3/a",
                              {},
                              "provider redirected to an untrusted URL",
                              {}}),
    [](const ::testing::TestParamInfo<HopCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(ProviderTransport, A404IsReturnedAndBecomesA502) {
  const auto response = send("https://api.sketchfab.com/v3/missing");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 404u);
  const auto refused = check_provider_status(response->status);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 502u);
  EXPECT_EQ(refused->message, "Sketchfab provider request failed (404)");
  EXPECT_FALSE(check_provider_status(204).has_value());
}

// Each hop alone is far inside the limit; together they are not.
TEST_F(ProviderTransport, OneDeadlineCoversEveryHop) {
  auto slow = [](ScriptedAnswer answer) {
    answer.delay = 150ms;
    return answer;
  };
  provider_->server().answer("GET", "/v3/a", slow(redirect("/v3/b")));
  provider_->server().answer("GET", "/v3/b", slow(redirect("/v3/c")));
  provider_->server().answer("GET", "/v3/c", slow(redirect("/v3/d")));
  provider_->server().answer("GET", "/v3/d", slow(ScriptedAnswer::text(200, "late")));

  const auto response = send("https://api.sketchfab.com/v3/a", 400ms);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "provider request deadline exceeded");
}

TEST_F(ProviderTransport, TheDeadlineAlsoCoversTheBody) {
  ScriptedAnswer endless = ScriptedAnswer::text(200, "partial");
  endless.framing = test::BodyFraming::Chunked;
  endless.hold_open = true;
  provider_->server().answer("GET", "/v3/slow", endless);

  const auto response = send("https://api.sketchfab.com/v3/slow", 300ms);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "provider request deadline exceeded");
}

struct SizeCase {
  const char* name;
  test::BodyFraming framing;
  std::size_t body_bytes;
  std::optional<std::uint64_t> announced;
  bool accepted;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class ProviderBodySize : public ProviderTransport, public ::testing::WithParamInterface<SizeCase> {};

constexpr std::uint64_t kBound = 4096;

TEST_P(ProviderBodySize, IsHeldToTheBound) {
  const SizeCase& c = GetParam();
  ScriptedAnswer answer = ScriptedAnswer::json(200, std::string(c.body_bytes, 'x'));
  answer.framing = c.framing;
  answer.announced_length = c.announced;
  // Even a refusal answer is measured first.
  answer.status = c.accepted ? 200 : 500;
  provider_->server().answer("GET", "/v3/body", answer);

  const auto response = send("https://api.sketchfab.com/v3/body", 15s, kBound);

  if (c.accepted) {
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body.size(), c.body_bytes);
    EXPECT_EQ(response->content_type, "application/json");
  } else {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, "provider response exceeds size limit");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bound, ProviderBodySize,
    ::testing::Values(
        SizeCase{"exactly the bound, announced", test::BodyFraming::ContentLength, kBound, std::nullopt,
                 true},
        SizeCase{"exactly the bound, chunked", test::BodyFraming::Chunked, kBound, std::nullopt, true},
        SizeCase{"one byte more, announced", test::BodyFraming::ContentLength, kBound + 1, std::nullopt,
                 false},
        SizeCase{"one byte more, chunked", test::BodyFraming::Chunked, kBound + 1, std::nullopt, false},
        SizeCase{"announced one above, nothing sent", test::BodyFraming::ContentLength, 0, kBound + 1, false},
        SizeCase{"until close, one byte more", test::BodyFraming::UntilClose, kBound + 1, std::nullopt,
                 false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return "case" + std::to_string(info.index); });

// A redirect is discarded unread, so neither its body nor its announced length counts against the
// bound; the final answer's does, whatever its status, in memory and to a file alike.
struct RedirectSizeCase {
  const char* name;
  bool to_file;
  ScriptedAnswer first;  // answers /v3/first
  unsigned final_status;
  std::size_t final_bytes;
  const char* error;  // none: the final answer comes back
  test::BodyFraming final_framing = test::BodyFraming::ContentLength;
};

void PrintTo(const RedirectSizeCase& c, std::ostream* out) { *out << c.name; }

class ProviderRedirectSize : public ProviderTransport,
                             public ::testing::WithParamInterface<RedirectSizeCase> {};

ScriptedAnswer redirect_with_body(std::size_t bytes, std::optional<std::uint64_t> announced = std::nullopt) {
  ScriptedAnswer answer = ScriptedAnswer::text(302, std::string(bytes, 'r'));
  answer.headers.push_back({"Location", "/v3/final"});
  answer.announced_length = announced;
  return answer;
}

TEST_P(ProviderRedirectSize, OnlyTheFinalAnswerIsHeldToTheBound) {
  const RedirectSizeCase& c = GetParam();
  provider_->server().answer("GET", "/v3/first", c.first);
  ScriptedAnswer final_answer = ScriptedAnswer::text(c.final_status, std::string(c.final_bytes, 'f'));
  final_answer.framing = c.final_framing;
  provider_->server().answer("GET", "/v3/final", final_answer);
  auto client = build_sketchfab_http_client(provider_->client_options());
  ASSERT_TRUE(client.has_value());
  auto target = text::parse_http_url("https://api.sketchfab.com/v3/first");
  ASSERT_TRUE(target.has_value());
  std::string token(kToken);
  const ProviderRequest request{*target, api_base_url(), SecretText::take(token)};

  test::TempFolder folder;
  const auto destination = folder / "archive.zip";
  std::optional<ProviderError> error;
  unsigned status = 0;
  std::uint64_t body_bytes = 0;
  if (c.to_file) {
    auto pool = std::make_shared<async::BlockingPool>(1);
    auto answer =
        test::run_coroutine(download_sketchfab_request(*client, request, 15s, kBound, destination, pool));
    if (answer)
      status = answer->status, body_bytes = answer->body_bytes;
    else
      error = answer.error();
  } else {
    auto answer = test::run_coroutine(send_sketchfab_request(*client, request, 15s, kBound));
    if (answer)
      status = answer->status, body_bytes = answer->body.size();
    else
      error = answer.error();
  }

  if (c.error != nullptr) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, c.error);
    EXPECT_FALSE(std::filesystem::exists(destination));
    return;
  }
  ASSERT_FALSE(error.has_value()) << error->message;
  EXPECT_EQ(status, c.final_status);
  EXPECT_EQ(body_bytes, c.to_file && c.final_status != 200 ? 0 : c.final_bytes);
  EXPECT_EQ(provider_->server().requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Bound, ProviderRedirectSize,
    ::testing::Values(
        RedirectSizeCase{"a long redirect body", false, redirect_with_body(2 * kBound), 200, kBound, nullptr},
        RedirectSizeCase{"a long announced redirect", false, redirect_with_body(0, 1048576), 200, kBound,
                         nullptr},
        RedirectSizeCase{"a long redirect body, to a file", true, redirect_with_body(2 * kBound), 200, kBound,
                         nullptr},
        RedirectSizeCase{"a long announced redirect, to a file", true, redirect_with_body(0, 1048576), 200,
                         kBound, nullptr},
        RedirectSizeCase{"the final answer past the bound still fails", false, redirect_with_body(2 * kBound),
                         200, kBound + 1, "provider response exceeds size limit"},
        RedirectSizeCase{"a final 404 past the bound fails with the size text", false,
                         redirect_with_body(2 * kBound), 404, kBound + 1,
                         "provider response exceeds size limit"},
        RedirectSizeCase{"a final 404 past the bound fails to a file too", true,
                         redirect_with_body(0, 1048576), 404, kBound + 1,
                         "provider response exceeds size limit"},
        // Without an announced length only the body's own bytes can show that it is too long.
        RedirectSizeCase{"a final chunked 404 past the bound fails to a file too", true,
                         redirect_with_body(0), 404, kBound + 1, "provider response exceeds size limit",
                         test::BodyFraming::Chunked},
        RedirectSizeCase{"a final chunked 404 within the bound is returned from a file", true,
                         redirect_with_body(0), 404, kBound, nullptr, test::BodyFraming::Chunked}),
    [](const ::testing::TestParamInfo<RedirectSizeCase>& info) {
      return "case" + std::to_string(info.index);
    });

TEST_F(ProviderTransport, KeepsOnlyAVisibleContentType) {
  ScriptedAnswer odd = ScriptedAnswer::text(200, "x");
  odd.headers = {{"Content-Type", "text/plain; charset=\xe9"}};
  provider_->server().answer("GET", "/v3/odd", odd);

  const auto response = send("https://api.sketchfab.com/v3/odd");

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_FALSE(response->content_type.has_value());
}

TEST_F(ProviderTransport, ATokenThatCannotBeAHeaderFailsWithoutShowingIt) {
  provider_->server().answer("GET", "/v3/a", ScriptedAnswer::text(200, "x"));

  const auto response = send("https://api.sketchfab.com/v3/a", 15s, kBound, "line\nfeed-token");

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message.find("feed-token"), std::string::npos) << response.error().message;
  EXPECT_NE(response.error().message.find("control character"), std::string::npos)
      << response.error().message;
  EXPECT_TRUE(provider_->server().requests().empty());
}

TEST_F(ProviderTransport, ArchiveOnADownloadHostGoesWithoutTheToken) {
  provider_->server().answer("GET", "/archives/m.zip", ScriptedAnswer::text(200, "zip"));
  std::string token(kToken);
  auto request = build_sketchfab_download_request("https://media.sketchfabusercontent.com/archives/m.zip",
                                                  SecretText::take(token));
  ASSERT_TRUE(request.has_value()) << request.error().message;
  auto client = build_sketchfab_http_client(provider_->client_options());
  ASSERT_TRUE(client.has_value());

  const auto response = test::run_coroutine(send_sketchfab_request(*client, *request, 120s, kBound));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto received = provider_->server().requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("authorization"), std::nullopt);
}

TEST(DownloadRequest, RefusesUntrustedArchiveAddresses) {
  const std::pair<const char*, const char*> refused[] = {
      {"http://media.sketchfabusercontent.com/a.zip", "provider returned an untrusted download URL"},
      {"https://sketchfabusercontent.com/a.zip", "provider returned an untrusted download URL"},
      {"https://127.0.0.1/a.zip", "provider returned an untrusted download URL"},
      {"ftp://media.sketchfabusercontent.com/a.zip", "provider returned an untrusted download URL"},
      {"not a url", "not a URL: no scheme"},
  };
  for (const auto& [url, error] : refused) {
    const auto request = build_sketchfab_download_request(url, SecretText());
    ASSERT_FALSE(request.has_value()) << url;
    EXPECT_EQ(request.error().message, error) << url;
  }
  // User information is the first hop's to refuse.
  EXPECT_TRUE(
      build_sketchfab_download_request("https://u:p@api.sketchfab.com/v3/a.zip", SecretText()).has_value());
}

TEST(ProviderErrors, ReachTheClientThroughTheTextRule) {
  const OptimizationApiError error = provider_error_to_api_error({"first\r\nsecond" + std::string(300, 'x')});
  EXPECT_EQ(error.status, 502u);
  EXPECT_EQ(error.message, "first  second" + std::string(240 - 13, 'x'));
}

}  // namespace
}  // namespace qm::sketchfab
