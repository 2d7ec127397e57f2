#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/authoring_server.hpp"
#include "support/temp_folder.hpp"

namespace qm::http {
namespace {

using test::Answer;
using test::Call;
using test::kLanPeer;
using test::kToken;

// The real router: the routes registered so far, the authoring folder, the serving port.
class AuthoringRouterTest : public ::testing::Test {
 protected:
  AuthoringRouterTest()
      : state_(std::string(test::kNativeToken), authoring_.path()), server_([this](std::uint16_t port) {
          return build_authoring_router(state_.state().clone(),
                                        {.authoring_port = port, .now = clock_.function(), .env = env_});
        }) {
    authoring_.write_file("index.html", "<!doctype html><title>authoring</title>");
    authoring_.write_file("app.js", "console.log(1);");
  }

  Answer send(Call call) { return test::send(server_, call); }

  // Only the model provider's token is set, whatever the process environment holds.
  platform::EnvLookup env_ = [](const std::string& name) -> std::optional<std::string> {
    if (name == "SKETCHFAB_API_TOKEN") return "router-test-token";
    return std::nullopt;
  };
  qm::test::TempFolder authoring_;
  test::ManualClock clock_;
  test::TestState state_;
  test::AuthoringServer server_;
};

TEST_F(AuthoringRouterTest, AuthoringFolderIsServedOutsideEveryLayer) {
  for (std::string_view path : {"/authoring", "/authoring/", "/authoring/index.html"}) {
    const Answer answer = send({"GET", std::string(path), {kLanPeer, {"Origin", "http://example.test"}}});
    EXPECT_EQ(answer.status, 200u) << path;
    EXPECT_EQ(answer.body, "<!doctype html><title>authoring</title>") << path;
    EXPECT_FALSE(answer.headers.contains("x-request-id")) << path;
    EXPECT_FALSE(answer.headers.contains("vary")) << path;
  }
  const Answer script = send({"GET", "/authoring/app.js"});
  EXPECT_EQ(script.body, "console.log(1);");
  const Answer missing = send({"GET", "/authoring/missing.js"});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_FALSE(missing.headers.contains("x-request-id"));
  EXPECT_EQ(send({"POST", "/authoring/app.js"}).status, 405u);
  EXPECT_NE(send({"GET", "/authoring/../../etc/passwd"}).status, 200u);
}

TEST_F(AuthoringRouterTest, UnknownAdminPathsAre403FromOtherPeersAnd404WithCredentials) {
  const std::vector<std::tuple<Call, unsigned>> cases = {
      {{"GET", "/admin/nothing", {kLanPeer}}, 403},
      {{"GET", "/api/admin/nothing", {kLanPeer, kToken}}, 403},
      {{"GET", "/admin/nothing", {{std::string(test::kTestPeerHeader), "fd00::20"}, kToken}}, 403},
      {{"GET", "/admin/nothing"}, 403},
      {{"GET", "/admin/nothing", {kToken}}, 404},
      {{"GET", "/nothing", {kLanPeer}}, 404},
  };
  for (const auto& [call, status] : cases) {
    const Answer answer = send(call);
    EXPECT_EQ(answer.status, status) << call.target;
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(answer.headers.contains("x-request-id"));
  }
}

TEST_F(AuthoringRouterTest, SessionRoutesAnswer405WithTheirMethods) {
  const Answer answer = send({"PATCH", "/api/admin/session", {kToken}});
  EXPECT_EQ(answer.status, 405u);
  EXPECT_EQ(*answer.headers.find("allow"), "GET,HEAD,POST,DELETE");
}

// Served on a port other than 8765 and 8790, the authoring application's own pages must still be
// able to open a session and be answered with CORS.
TEST_F(AuthoringRouterTest, PagesOfTheServingPortAreAllowedOrigins) {
  for (const std::string host : {"http://127.0.0.1:", "http://localhost:"}) {
    const std::string origin = host + std::to_string(server_.v4_port());
    const Answer session = send({"POST", "/api/admin/session", {{"Origin", origin}}});
    EXPECT_EQ(session.status, 200u) << origin;
    const Answer preflight = send({"OPTIONS", "/admin/scene", {{"Origin", origin}}});
    EXPECT_EQ(preflight.status, 204u) << origin;
    const Answer cors = send({"OPTIONS", "/v1/input", {{"Origin", origin}}});
    EXPECT_EQ(*cors.headers.find("access-control-allow-origin"), origin);
  }
  EXPECT_EQ(send({"POST", "/api/admin/session", {{"Origin", "http://127.0.0.1:8790"}}}).status, 200u);
  EXPECT_EQ(send({"POST", "/api/admin/session", {{"Origin", "http://127.0.0.1:1"}}}).status, 403u);
}

// The model library lies inside the request id and admin security layers, outside CORS.
TEST_F(AuthoringRouterTest, ModelLibraryRoutesPassAdminSecurityButNotCors) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.v4_port());
  const Answer status = send({"GET", "/api/admin/sketchfab/auth-status", {kToken, {"Origin", origin}}});
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, R"({"configured":true,"source":"environment"})");
  EXPECT_TRUE(status.headers.contains("x-request-id"));
  EXPECT_FALSE(status.headers.contains("access-control-allow-origin"));

  const Answer lan = send({"GET", "/api/admin/sketchfab/auth-status", {kLanPeer, kToken}});
  EXPECT_EQ(lan.status, 403u);
  EXPECT_EQ(lan.body, "");
  EXPECT_EQ(send({"GET", "/api/admin/sketchfab/auth-status"}).status, 403u);

  const Answer post = send({"POST", "/api/admin/sketchfab/search?q=x", {kToken}});
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(*post.headers.find("allow"), "GET,HEAD");
}

}  // namespace
}  // namespace qm::http
