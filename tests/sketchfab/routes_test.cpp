#include "sketchfab/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "net/router.hpp"
#include "platform/credential_files.hpp"
#include "provider_fixture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace qm::sketchfab {
namespace {

using test::ScriptedAnswer;

net::PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return net::PeerAddress::v4({a, b, c, d}, 50000);
}

net::PeerAddress v6(std::array<std::uint8_t, 16> bytes) { return net::PeerAddress::v6(bytes, 50000); }

const net::PeerAddress kLoopback = v4(127, 0, 0, 1);

// The group's routes over its own state, with a token table instead of the process environment
// and a stored-credential stand-in.
class ModelLibraryRoutes : public ::testing::Test {
 protected:
  net::Router router(std::optional<std::string> variable = std::string("route-token"),
                     std::optional<std::string> stored = std::nullopt) {
    SketchfabRouterOptions options;
    options.scene_document = data_.path() / "scene.doc";
    options.env = [variable](const std::string& name) -> std::optional<std::string> {
      if (name == kTokenVariable) return variable;
      return std::nullopt;
    };
    options.stored_token = [stored]() -> StoredCredentialRead { return stored; };
    options.client = provider_->client_options();
    return build_sketchfab_router(std::move(options));
  }

  static net::Response get(const net::Router& routes, std::string target, net::PeerAddress peer = kLoopback) {
    net::Request req;
    req.method = net::Method::Get;
    req.target = target;
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.peer = peer;
    return test::run_coroutine(routes.handle(req));
  }

  std::unique_ptr<test::FakeProvider> provider_ = test_support::start_fake_provider();
  // Building the group creates the optimization cache in the data folder.
  test::TempFolder data_;
};

const char* const kModel = R"({"uid":"abc123","name":"Chair","user":{"uid":"u1","displayName":"Ana"},)"
                           R"("license":{"uid":"cc0","label":"CC0"}})";

TEST_F(ModelLibraryRoutes, LoopbackRuleOnEveryRoute) {
  const net::Router routes = router();
  provider_->server().answer("GET", "/v3/models/abc123", ScriptedAnswer::json(200, kModel));
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  const std::pair<net::PeerAddress, bool> peers[] = {
      {v4(127, 0, 0, 2), true}, {v6(loopback6), true}, {v6(mapped), false}, {v4(192, 168, 1, 20), false}};
  for (const char* target : {"/api/admin/sketchfab/auth-status", "/api/admin/sketchfab/models/abc123"}) {
    for (const auto& [peer, served] : peers) {
      SCOPED_TRACE(std::string(target) + " from " + peer.ip_text());
      const net::Response response = get(routes, target, peer);
      if (served) {
        EXPECT_EQ(response.status, 200u) << response.body;
      } else {
        EXPECT_EQ(response.status, 403u);
        EXPECT_EQ(response.body, R"({"error":"Loopback access is required"})");
      }
    }
  }
}

TEST_F(ModelLibraryRoutes, AuthStatusReportsTheSourceResolutionUses) {
  EXPECT_EQ(get(router(std::string("tok")), "/api/admin/sketchfab/auth-status").body,
            R"({"configured":true,"source":"environment"})");
  EXPECT_EQ(get(router(std::string("  "), std::string("stored")), "/api/admin/sketchfab/auth-status").body,
            R"({"configured":true,"source":"credential-store"})");
  EXPECT_EQ(get(router(std::string(""), std::nullopt), "/api/admin/sketchfab/auth-status").body,
            R"({"configured":false,"source":"none"})");
}

TEST_F(ModelLibraryRoutes, SearchAnswersThePageAndSendsTheQuery) {
  provider_->server().answer(
      "GET", "/v3/search",
      ScriptedAnswer::json(200, std::string(R"({"results":[)") + kModel +
                                    R"(],"next":"https://api.sketchfab.com/v3/search?cursor=n2"})"));
  const net::Router routes = router();

  const net::Response response = get(routes, "/api/admin/sketchfab/search?q=+red+chair+&downloadable=true");

  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_NE(response.body.find(R"("nextCursor":"n2")"), std::string::npos) << response.body;
  EXPECT_NE(response.body.find(R"("uid":"abc123")"), std::string::npos) << response.body;
  const auto received = provider_->server().requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v3/search?type=models&q=red+chair&downloadable=true");
  EXPECT_EQ(received[0].header("authorization"), "Bearer route-token");
}

TEST_F(ModelLibraryRoutes, SearchDecodesItsQueryBeforeTheLoopbackRule) {
  const net::Response response =
      get(router(), "/api/admin/sketchfab/search?downloadable=true", v4(192, 168, 1, 20));
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, "Failed to deserialize query string: missing field `q`");
  EXPECT_TRUE(provider_->server().requests().empty());
}

struct FailureCase {
  const char* name;
  std::optional<std::string> token;
  const char* target;
  std::optional<ScriptedAnswer> answer;  // for /v3/models/abc123 and /v3/search
  const char* body;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ModelLibraryFailures : public ModelLibraryRoutes, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ModelLibraryFailures, AnswerA502WithTheCleanedText) {
  const FailureCase& c = GetParam();
  if (c.answer) {
    provider_->server().answer("GET", "/v3/models/abc123", *c.answer);
    provider_->server().answer("GET", "/v3/search", *c.answer);
  }
  const net::Response response = get(router(c.token), c.target);
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Provider, ModelLibraryFailures,
    ::testing::Values(
        FailureCase{"no token", std::string(" "), "/api/admin/sketchfab/models/abc123", std::nullopt,
                    R"({"error":"Sketchfab credential is not configured"})"},
        FailureCase{"short uid", std::string("t"), "/api/admin/sketchfab/models/abc", std::nullopt,
                    R"({"error":"invalid model identity"})"},
        FailureCase{"uid with a dot", std::string("t"), "/api/admin/sketchfab/models/ab.cd", std::nullopt,
                    R"({"error":"invalid model identity"})"},
        FailureCase{"provider 404", std::string("t"), "/api/admin/sketchfab/models/abc123",
                    ScriptedAnswer::json(404, "{}"),
                    R"x({"error":"Sketchfab provider request failed (404)"})x"},
        FailureCase{"model body is not JSON", std::string("t"), "/api/admin/sketchfab/models/abc123",
                    ScriptedAnswer::json(200, "{\n  \"uid\": }"),
                    R"({"error":"expected value at line 2 column 10"})"},
        FailureCase{"model without licence", std::string("t"), "/api/admin/sketchfab/models/abc123",
                    ScriptedAnswer::json(200, R"({"uid":"abc123","name":"n","user":{}})"),
                    R"({"error":"provider model lacks license"})"},
        FailureCase{"search without results", std::string("t"), "/api/admin/sketchfab/search?q=x",
                    ScriptedAnswer::json(200, R"({"next":null})"),
                    R"({"error":"provider search response lacks results"})"},
        FailureCase{"redirect off the provider", std::string("t"), "/api/admin/sketchfab/search?q=x",
                    test_support::redirect("https://example.com/"),
                    R"({"error":"provider redirected to an untrusted URL"})"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return "case" + std::to_string(info.index); });

// The trusted authorities are loaded on the first provider request, not at start-up: authorities
// that cannot be loaded leave the group up and fail that request with the client's text.
TEST_F(ModelLibraryRoutes, UnloadableAuthoritiesFailTheFirstProviderRequestNotStartUp) {
  SketchfabRouterOptions options;
  options.scene_document = data_.path() / "scene.doc";
  options.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == kTokenVariable) return std::string("route-token");
    return std::nullopt;
  };
  options.stored_token = []() -> StoredCredentialRead { return std::optional<std::string>(); };
  options.client = provider_->client_options();
  options.client.ca_file = data_.path() / "missing-ca.pem";
  std::optional<net::Router> routes;
  ASSERT_NO_THROW(routes.emplace(build_sketchfab_router(std::move(options))));

  const net::Response response = get(*routes, "/api/admin/sketchfab/search?q=chair");

  EXPECT_EQ(response.status, 502u);
  EXPECT_NE(response.body.find("could not set up TLS"), std::string::npos) << response.body;
  EXPECT_TRUE(provider_->server().requests().empty());
}

// The stored token comes from the data folder's credential files; any failure reading them counts
// as no stored token.
TEST_F(ModelLibraryRoutes, StoredTokenIsReadFromTheDataFoldersCredentialFiles) {
  test::TempFolder data;
  ASSERT_TRUE(platform::CredentialFiles(data / "credentials")
                  .write(kTokenCredentialTarget, "stored-token")
                  .has_value());
  provider_->server().answer("GET", "/v3/models/abc123", ScriptedAnswer::json(200, kModel));
  SketchfabRouterOptions options;
  options.scene_document = data / "scene.doc";
  options.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.client = provider_->client_options();
  const net::Router routes = build_sketchfab_router(std::move(options));

  EXPECT_EQ(get(routes, "/api/admin/sketchfab/auth-status").body,
            R"({"configured":true,"source":"credential-store"})");
  EXPECT_EQ(get(routes, "/api/admin/sketchfab/models/abc123").status, 200u);
  const auto received = provider_->server().requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("authorization"), "Bearer stored-token");
}

TEST_F(ModelLibraryRoutes, UnreadableCredentialFilesCountAsNoStoredToken) {
  test::TempFolder data;
  data.write_file("credentials", "a file where the folder should be");
  SketchfabRouterOptions options;
  options.scene_document = data / "scene.doc";
  options.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.client = provider_->client_options();
  const net::Router routes = build_sketchfab_router(std::move(options));

  EXPECT_EQ(get(routes, "/api/admin/sketchfab/auth-status").body, R"({"configured":false,"source":"none"})");
  const net::Response model = get(routes, "/api/admin/sketchfab/models/abc123");
  EXPECT_EQ(model.status, 502u);
  EXPECT_EQ(model.body, R"({"error":"Sketchfab credential is not configured"})");
  EXPECT_TRUE(provider_->server().requests().empty());
}

TEST(ModelLibraryRouter, DataFolderIsTheSceneDocumentsFolder) {
  // The optimization cache is the one folder building creates, beside the scene document.
  test::TempFolder data;
  SketchfabRouterOptions options;
  options.scene_document = data / "scene.doc";
  options.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.stored_token = []() -> StoredCredentialRead { return std::optional<std::string>(); };
  EXPECT_NO_THROW(build_sketchfab_router(std::move(options)));
  EXPECT_TRUE(std::filesystem::is_directory(data / "optimization-cache"));
  EXPECT_FALSE(std::filesystem::exists(data / "imports"));
}

TEST(ModelLibraryRouter, OptimizationCacheThatCannotBeCreatedStopsStartUp) {
  // A file where the cache folder should be.
  test::TempFolder data;
  data.write_file("optimization-cache", "not a folder");
  SketchfabRouterOptions options;
  options.scene_document = data / "scene.doc";
  options.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.stored_token = []() -> StoredCredentialRead { return std::optional<std::string>(); };
  try {
    build_sketchfab_router(std::move(options));
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& failure) {
    const std::string text = failure.what();
    EXPECT_TRUE(text.starts_with("optimization local state must initialize: OptimizationApiError")) << text;
    EXPECT_NE(text.find("422"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qm::sketchfab
