#include "http/authoring_layers.hpp"

#include <gtest/gtest.h>

#include "http/stand_in_routes.hpp"

namespace qm::http {
namespace {

using test::Answer;
using test::Call;
using test::kLanPeer;
using test::kToken;

// The layers around a table shaped like the real one.
class AuthoringLayersTest : public ::testing::Test, protected test::StandInServer {};

TEST_F(AuthoringLayersTest, UnknownPathsAre404WithEmptyBody) {
  for (std::string_view path :
       {"/health/", "/nothing", "/v1", "/api/templates/t1/customisations/x", "/admin"}) {
    const Answer answer = send({"GET", std::string(path)});
    EXPECT_EQ(answer.status, 404u) << path;
    EXPECT_EQ(answer.body, "") << path;
    EXPECT_FALSE(answer.headers.contains("location")) << path;
  }
  // The table's 404 stays inside CORS, though the model-import routes join outside it.
  const Answer unknown = send({"GET", "/nothing", {{"Origin", "http://127.0.0.1:8790"}}});
  EXPECT_EQ(unknown.status, 404u);
  ASSERT_TRUE(unknown.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(*unknown.headers.find("access-control-allow-origin"), "http://127.0.0.1:8790");
  EXPECT_TRUE(unknown.headers.contains("x-request-id"));
}

TEST_F(AuthoringLayersTest, WrongMethodIs405WithAllowInAttachOrder) {
  const std::vector<std::tuple<Call, std::string>> cases = {
      {{"DELETE", "/health"}, "GET,HEAD"},
      {{"POST", "/health"}, "GET,HEAD"},
      {{"GET", "/api/templates/t1/customisations"}, "POST,PUT"},
      {{"GET", "/v1/input"}, "POST"},
      {{"POST", "/admin/scene", {kToken}}, "GET,HEAD,PUT"},
      {{"PUT", "/api/admin/session", {kToken}}, "GET,HEAD,POST,DELETE"},
  };
  for (const auto& [call, allow] : cases) {
    const Answer answer = send(call);
    EXPECT_EQ(answer.status, 405u) << call.method << " " << call.target;
    EXPECT_EQ(answer.body, "");
    const std::string* header = answer.headers.find("allow");
    ASSERT_NE(header, nullptr) << call.method << " " << call.target;
    EXPECT_EQ(*header, allow) << call.method << " " << call.target;
  }
}

TEST_F(AuthoringLayersTest, WrongMethodOnAdminPathWithoutCredentialsIs403) {
  const Answer answer = send({"POST", "/admin/scene"});
  EXPECT_EQ(answer.status, 403u);
  EXPECT_FALSE(answer.headers.contains("allow"));
}

TEST_F(AuthoringLayersTest, HeadAnswersLikeGetWithoutBody) {
  const Answer get = send({"GET", "/health"});
  const Answer head = send({"HEAD", "/health"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  ASSERT_NE(head.headers.find("content-length"), nullptr);
  EXPECT_EQ(*head.headers.find("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(*head.headers.find("content-type"), *get.headers.find("content-type"));
}

struct BodyCase {
  std::string name;
  std::size_t size;
  bool chunked;
  unsigned status;
};

class BodyLimitTest : public AuthoringLayersTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyLimitTest, BodyIsHeldToOneMebibyte) {
  const BodyCase& c = GetParam();
  Call call{"POST", "/v1/input", {}, std::string(c.size, 'x'), c.chunked};
  const Answer answer = send(call);
  EXPECT_EQ(answer.status, c.status);
  if (c.status == 413) {
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(*answer.headers.find("content-type"), "text/plain; charset=utf-8");
  } else {
    EXPECT_EQ(answer.body, std::to_string(c.size));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BodyLimitTest,
    ::testing::Values(BodyCase{"AtLimitWithLength", kAuthoringBodyLimit, false, 200},
                      BodyCase{"AtLimitChunked", kAuthoringBodyLimit, true, 200},
                      BodyCase{"OverLimitWithLength", kAuthoringBodyLimit + 1, false, 413},
                      BodyCase{"OverLimitChunked", kAuthoringBodyLimit + 1, true, 413},
                      BodyCase{"FarOverLimitChunked", 3 * kAuthoringBodyLimit, true, 413}),
    [](const auto& info) { return info.param.name; });

TEST_F(AuthoringLayersTest, ModelImportRoutesLieOutsideCorsAndTheOneMebibyteLimit) {
  const Answer answer = send({"POST",
                              "/api/admin/sketchfab/imports",
                              {kToken, {"Origin", "http://127.0.0.1:8790"}},
                              std::string(kAuthoringBodyLimit + kAuthoringBodyLimit / 2, 'x')});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, std::to_string(kAuthoringBodyLimit + kAuthoringBodyLimit / 2));
  EXPECT_FALSE(answer.headers.contains("access-control-allow-origin"));
  EXPECT_FALSE(answer.headers.contains("vary"));
  EXPECT_TRUE(answer.headers.contains("x-request-id"));
  // ...but not outside the gate.
  EXPECT_EQ(send({"POST", "/api/admin/sketchfab/imports", {kLanPeer, kToken}}).status, 403u);
}

}  // namespace
}  // namespace qm::http
