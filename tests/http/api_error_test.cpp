#include "http/api_error.hpp"

#include <gtest/gtest.h>

namespace qm::http {
namespace {

struct BodyCase {
  std::string name;
  unsigned status;
  std::string message;
  std::string body;
};

class ApiErrorBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ApiErrorBodyTest, AnswersWithCompactErrorObject) {
  const BodyCase& c = GetParam();
  net::Response answer = ApiError{c.status, c.message}.into_response();
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(*answer.headers.find("content-type"), "application/json");
}

INSTANTIATE_TEST_SUITE_P(Messages, ApiErrorBodyTest,
                         ::testing::Values(BodyCase{"Loopback", 403, std::string(kLoopbackAccessRequired),
                                                    R"({"error":"loopback access required"})"},
                                           BodyCase{"QuoteAndLineBreak", 400, "bad \"mode\"\nhere",
                                                    R"({"error":"bad \"mode\"\nhere"})"},
                                           BodyCase{"BackslashAndTab", 409, "a\\b\tc",
                                                    R"({"error":"a\\b\tc"})"},
                                           BodyCase{"AccentedLetterStaysUtf8", 500, "sauvegarde échouée",
                                                    "{\"error\":\"sauvegarde échouée\"}"},
                                           BodyCase{"Empty", 500, "", R"({"error":""})"}),
                         [](const auto& info) { return info.param.name; });

TEST(ApiErrorTest, LoopbackBodyIsExactly36Bytes) {
  EXPECT_EQ((ApiError{403, "loopback access required"}.into_response().body.size()), 36u);
}

TEST(ApiErrorTest, DebugFormQuotesAndEscapesTheMessage) {
  EXPECT_EQ((ApiError{502, "abc"}.debug()), R"(ApiError { status: 502, message: "abc" })");
  EXPECT_EQ((ApiError{400, "say \"hi\"\n\\"}.debug()),
            R"(ApiError { status: 400, message: "say \"hi\"\n\\" })");
}

}  // namespace
}  // namespace qm::http
