#include "http/request_id.hpp"

#include <gtest/gtest.h>

#include "http/authoring_layers.hpp"
#include "http/stand_in_routes.hpp"

namespace qm::http {
namespace {

using test::Answer;
using test::Call;
using test::kLanPeer;

bool is_request_id(const std::string* id) {
  if (id == nullptr || id->size() != 36) return false;
  for (std::size_t i = 0; i < id->size(); ++i) {
    const char c = (*id)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return (*id)[14] == '4';
}

class RequestIdTest : public ::testing::Test, protected test::StandInServer {};

TEST_F(RequestIdTest, EveryAnswerGetsAFreshRequestId) {
  const Answer first = send({"GET", "/health", {{"x-request-id", "client-chosen"}}});
  const Answer second = send({"GET", "/health"});
  ASSERT_EQ(first.status, 200u);
  EXPECT_TRUE(is_request_id(first.headers.find("x-request-id"))) << *first.headers.find("x-request-id");
  EXPECT_TRUE(is_request_id(second.headers.find("x-request-id")));
  EXPECT_NE(*first.headers.find("x-request-id"), *second.headers.find("x-request-id"));
  EXPECT_EQ(first.headers.values("x-request-id").size(), 1u);
}

TEST_F(RequestIdTest, RefusalsAndRouterAnswersAlsoCarryARequestId) {
  const std::vector<std::pair<Call, unsigned>> cases = {
      {{"GET", "/nothing"}, 404},
      {{"DELETE", "/health"}, 405},
      {{"GET", "/admin/scene", {kLanPeer}}, 403},
      {{"OPTIONS", "/admin/scene"}, 204},
      {{"OPTIONS", "/v1/input"}, 200},
      {{"POST", "/v1/input", {}, std::string(kAuthoringBodyLimit + 1, 'x')}, 413},
  };
  for (const auto& [call, status] : cases) {
    const Answer answer = send(call);
    EXPECT_EQ(answer.status, status) << call.method << " " << call.target;
    EXPECT_TRUE(is_request_id(answer.headers.find("x-request-id"))) << call.method << " " << call.target;
  }
}

}  // namespace
}  // namespace qm::http
