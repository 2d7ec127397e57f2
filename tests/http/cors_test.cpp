#include "http/cors.hpp"

#include <gtest/gtest.h>

#include "http/stand_in_routes.hpp"

namespace qm::http {
namespace {

using test::Answer;
using test::Call;

class CorsTest : public ::testing::Test, protected test::StandInServer {};

TEST_F(CorsTest, CorsAnswersEveryOptionsRequest) {
  const Answer allowed = send({"OPTIONS", "/v1/input", {{"Origin", "http://127.0.0.1:8790"}}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.body, "");
  EXPECT_EQ(*allowed.headers.find("access-control-allow-origin"), "http://127.0.0.1:8790");
  EXPECT_EQ(*allowed.headers.find("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(*allowed.headers.find("access-control-allow-headers"),
            "content-type,x-quillmere-csrf,x-quillmere-native-token,x-quillmere-project-id,x-quillmere-"
            "project-name");
  EXPECT_EQ(*allowed.headers.find("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(allowed.headers.contains("access-control-allow-credentials"));
  EXPECT_FALSE(allowed.headers.contains("access-control-max-age"));

  const Answer foreign = send({"OPTIONS", "/v1/input", {{"Origin", "http://example.test"}}});
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_FALSE(foreign.headers.contains("access-control-allow-origin"));
  EXPECT_TRUE(foreign.headers.contains("access-control-allow-methods"));

  EXPECT_EQ(send({"OPTIONS", "/nothing"}).status, 200u);
}

TEST_F(CorsTest, CorsMarksOtherAnswersWithoutRefusingForeignOrigins) {
  const Answer allowed = send({"GET", "/health", {{"Origin", "http://localhost:8765"}}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(*allowed.headers.find("access-control-allow-origin"), "http://localhost:8765");
  EXPECT_EQ(*allowed.headers.find("vary"),
            "origin, access-control-request-method, access-control-request-headers");

  const Answer foreign = send({"GET", "/health", {{"Origin", "http://example.test"}}});
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_FALSE(foreign.headers.contains("access-control-allow-origin"));
  EXPECT_TRUE(foreign.headers.contains("vary"));

  const Answer missing = send({"GET", "/nothing", {{"Origin", "http://127.0.0.1:8790"}}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(*missing.headers.find("access-control-allow-origin"), "http://127.0.0.1:8790");
}

}  // namespace
}  // namespace qm::http
