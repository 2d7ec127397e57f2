#include "http/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// A route template with every parameter filled, as a request would name it.
std::string sample_target(std::string_view path_template) {
  std::string target;
  for (std::size_t at = 0; at < path_template.size();) {
    if (path_template[at] == '{') {
      target += "sample-1";
      at = path_template.find('}', at) + 1;
    } else {
      target += path_template[at++];
    }
  }
  return target;
}

bool is_admin_target(std::string_view target) {
  return target.starts_with("/admin/") || target.starts_with("/api/admin/");
}

// Walks whatever the real table holds when the test runs, so routes added later are covered
// without touching this test: every admin path, with every method, from peers outside loopback,
// with or without the native token, gets the gate's answer (403 and nothing else), never a
// handler's.
TEST_F(AuthoringRouterTest, EveryAdminRouteAndMethodMeetsTheGateFromOtherPeers) {
  const net::Router listed = build_authoring_router(state_.state().clone(), {.now = clock_.function()});
  std::vector<std::pair<std::string, std::vector<net::Method>>> targets;
  for (const net::Router::Route& route : listed.routes()) {
    targets.emplace_back(sample_target(route.path_template), route.methods);
  }
  for (const std::string& prefix : listed.mount_prefixes()) {
    targets.push_back({prefix, {}});
    targets.push_back({prefix + "/sample-1", {}});
  }
  // The admin routes already built must be in the walk: an empty walk would prove nothing.
  const auto walks = [&](std::string_view target) {
    return std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.first == target; });
  };
  ASSERT_TRUE(walks("/api/admin/session"));
  ASSERT_TRUE(walks("/admin/changes"));

  const std::vector<net::Header> peers = {kLanPeer, {std::string(test::kTestPeerHeader), "fd00::20"}};
  std::size_t walked = 0;
  for (const auto& [target, routed] : targets) {
    if (!is_admin_target(target)) continue;
    std::vector<net::Method> methods = {net::Method::Get,    net::Method::Head,  net::Method::Post,
                                        net::Method::Put,    net::Method::Patch, net::Method::Delete,
                                        net::Method::Options};
    methods.insert(methods.end(), routed.begin(), routed.end());
    for (const net::Method method : methods) {
      for (const net::Header& peer : peers) {
        for (const bool with_token : {false, true}) {
          std::vector<net::Header> headers = {peer};
          if (with_token) headers.push_back(kToken);
          const std::string method_text(net::method_name(method));
          const Answer answer = send({method_text, target, headers});
          const std::string where =
              method_text + " " + target + " from " + peer.value + (with_token ? " with the token" : "");
          EXPECT_EQ(answer.status, 403u) << where;
          EXPECT_EQ(answer.body, "") << where;
          EXPECT_FALSE(answer.headers.contains("content-type")) << where;
          EXPECT_FALSE(answer.headers.contains("allow")) << where;
          ++walked;
        }
      }
    }
  }
  EXPECT_GT(walked, 0u);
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
