#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "net/client/http_client.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "support/test_certificates.hpp"

namespace qm::net {
namespace {

using test::FakeRuntime;
using test::FakeRuntimeTls;
using test::ScriptedAnswer;

// A server whose certificate comes from an authority made for this test, and a client that
// trusts that authority (or another one).
class HttpClientTls : public ::testing::Test {
 protected:
  test::TestCertificates certificates(const std::string& prefix, const std::vector<std::string>& names) {
    return test::make_test_certificates(folder_.path(), prefix, names);
  }

  static std::unique_ptr<FakeRuntime> start_server(const test::TestCertificates& certs) {
    auto server =
        std::make_unique<FakeRuntime>(FakeRuntimeTls{certs.server_certificate, certs.server_private_key});
    server->answer("GET", "/api/status", ScriptedAnswer::json(200, R"({"runtime":"ready"})"));
    return server;
  }

  static ClientResult<ClientResponse> get(const std::filesystem::path& trusted_ca, const std::string& url) {
    auto client = HttpClient::create({trusted_ca});
    if (!client) return Unexpected(std::move(client).error());
    ClientRequest request;
    request.url = url;
    return test::run_coroutine(client->send(request));
  }

  test::TempFolder folder_;
};

TEST_F(HttpClientTls, AcceptsCertificateForTheAddressFromTrustedAuthority) {
  const auto certs = certificates("good", {"IP:127.0.0.1"});
  const auto server = start_server(certs);

  const auto response = get(certs.ca_certificate, server->url("/api/status"));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"runtime":"ready"})");
}

TEST_F(HttpClientTls, SendsServerNameAndVerifiesItForHostNames) {
  const auto certs = certificates("named", {"DNS:localhost"});
  const auto server = start_server(certs);

  const auto response =
      get(certs.ca_certificate, "https://localhost:" + std::to_string(server->port()) + "/api/status");

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  const auto received = server->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].server_name, "localhost");
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> certificate_names;
  bool trust_other_authority;
  const char* url_host;
  const char* reason;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class HttpClientTlsRefuses : public HttpClientTls, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HttpClientTlsRefuses, WithTlsErrorAndNothingSent) {
  const auto& c = GetParam();
  const auto certs = certificates("server", c.certificate_names);
  const auto other = certificates("other", {"IP:127.0.0.1"});
  const auto server = start_server(certs);
  const auto trusted = c.trust_other_authority ? other.ca_certificate : certs.ca_certificate;

  const auto response = get(
      trusted, std::string("https://") + c.url_host + ":" + std::to_string(server->port()) + "/api/status");

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Tls);
  EXPECT_NE(response.error().message.find(c.reason), std::string::npos) << response.error().message;
  EXPECT_TRUE(server->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientTlsRefuses,
    ::testing::Values(
        RefusedCase{"wrong name", {"DNS:runtime.example"}, false, "localhost", "hostname mismatch"},
        RefusedCase{"wrong address", {"IP:127.0.0.2"}, false, "127.0.0.1", "IP address mismatch"},
        RefusedCase{"name for an address", {"DNS:localhost"}, false, "127.0.0.1", "IP address mismatch"},
        RefusedCase{"unknown authority",
                    {"IP:127.0.0.1"},
                    true,
                    "127.0.0.1",
                    "unable to get local issuer certificate"}));

TEST_F(HttpClientTls, SystemStoreDoesNotTrustATestAuthority) {
  const auto certs = certificates("private", {"IP:127.0.0.1"});
  const auto server = start_server(certs);
  auto client = HttpClient::create();
  ASSERT_TRUE(client) << client.error().message;
  ClientRequest request;
  request.url = server->url("/api/status");

  const auto response = test::run_coroutine(client->send(request));

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Tls);
}

// The authorities are loaded on the first HTTPS request, not when the client is made: one that
// cannot be loaded fails that request (and the next) with the client's text, and plain HTTP works.
TEST_F(HttpClientTls, UnreadableAuthorityFileFailsEachHttpsRequest) {
  const auto certs = certificates("unread", {"IP:127.0.0.1"});
  const auto server = start_server(certs);
  FakeRuntime plain;
  plain.answer("GET", "/api/status", ScriptedAnswer::json(200, "{}"));
  const auto client = HttpClient::create({folder_ / "missing-ca.pem"});
  ASSERT_TRUE(client) << client.error().message;

  for (int attempt = 0; attempt < 2; ++attempt) {
    ClientRequest request;
    request.url = server->url("/api/status");
    const auto response = test::run_coroutine(client->send(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ClientErrorKind::Tls);
    EXPECT_EQ(response.error().message.rfind("could not set up TLS: ", 0), 0u) << response.error().message;
  }
  EXPECT_TRUE(server->requests().empty());

  ClientRequest request;
  request.url = plain.url("/api/status");
  const auto response = test::run_coroutine(client->send(request));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
}

// Copies of one client making their first HTTPS requests at once on many threads share the
// context that the first of them sets up.
TEST_F(HttpClientTls, FirstRequestsOnManyThreadsShareOneContext) {
  const auto certs = certificates("racing", {"IP:127.0.0.1"});
  const auto server = start_server(certs);
  const auto client = HttpClient::create({certs.ca_certificate});
  ASSERT_TRUE(client) << client.error().message;

  constexpr int kThreads = 8;
  std::vector<std::optional<ClientResult<ClientResponse>>> responses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i, copy = *client] {
      ClientRequest request;
      request.url = server->url("/api/status");
      responses[i].emplace(test::run_coroutine(copy.send(request)));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& response : responses) {
    ASSERT_TRUE(response && *response) << (*response).error().message;
    EXPECT_EQ((*response)->status, 200);
  }
}

// The name in the URL is never looked up: every connection goes to the loopback stand-in, while
// Host, SNI and the certificate check still use the URL's name.
TEST_F(HttpClientTls, ConnectToDialsTheOverrideButKeepsTheUrlsName) {
  const auto certs = certificates("connect-to", {"DNS:models.example.test"});
  const auto server = start_server(certs);
  auto client = HttpClient::create({certs.ca_certificate, ConnectTo{"127.0.0.1", server->port()}});
  ASSERT_TRUE(client) << client.error().message;
  ClientRequest request;
  request.url = "https://models.example.test/api/status";

  const auto response = test::run_coroutine(client->send(request));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  const auto received = server->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("host"), "models.example.test");
  EXPECT_EQ(received[0].server_name, "models.example.test");
}

TEST_F(HttpClientTls, ConnectToStillRefusesACertificateForAnotherName) {
  const auto certs = certificates("connect-to-other", {"DNS:other.example.test", "IP:127.0.0.1"});
  const auto server = start_server(certs);
  auto client = HttpClient::create({certs.ca_certificate, ConnectTo{"127.0.0.1", server->port()}});
  ASSERT_TRUE(client) << client.error().message;
  ClientRequest request;
  request.url = "https://models.example.test/api/status";

  const auto response = test::run_coroutine(client->send(request));

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientErrorKind::Tls);
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace qm::net
