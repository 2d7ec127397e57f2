#include "net/client/request_check.hpp"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

struct HeaderCase {
  std::string name;
  std::string value;
  bool accepted;
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name << " accepted=" << c.accepted; }

class CheckRequestHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CheckRequestHeaders, RefusesWhatCouldSplitOrContradictTheRequest) {
  ClientRequest request;
  request.url = "http://127.0.0.1/";
  request.headers.push_back({GetParam().name, GetParam().value});
  const auto refused = check_request(request);
  EXPECT_EQ(!refused.has_value(), GetParam().accepted);
  if (refused) {
    EXPECT_EQ(refused->kind, ClientErrorKind::InvalidRequest);
    // A refused value may be a credential: it must not appear in the message.
    if (!GetParam().value.empty()) {
      EXPECT_EQ(refused->message.find(GetParam().value), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckRequestHeaders,
    ::testing::Values(HeaderCase{"X-Halvex-Trust-Token", "t0ken value\twith tab", true},
                      HeaderCase{"Authorization", "Bearer abc\r\nX-Evil: 1", false},
                      HeaderCase{"Authorization", "Bearer abc\n", false},
                      HeaderCase{"X-Halvex-Controller-Id", std::string("c1\0x", 4), false},
                      HeaderCase{"X-Token", "a\x7f", false}, HeaderCase{"X-Token", "a\x01", false},
                      HeaderCase{"Bad Name", "value-x", false}, HeaderCase{"", "value-x", false},
                      HeaderCase{"Name:", "value-x", false}, HeaderCase{"content-length", "5", false},
                      HeaderCase{"Transfer-Encoding", "chunked", false},
                      HeaderCase{"HOST", "elsewhere", false}, HeaderCase{"Connection", "close", false},
                      HeaderCase{"Content-Type", "application/json; charset=utf-8", true}));

TEST(CheckRequest, RefusesMethodThatIsNotAToken) {
  for (const char* method : {"", "GE T", "GET\r\n", "PO/ST"}) {
    ClientRequest request;
    request.method = method;
    const auto refused = check_request(request);
    ASSERT_TRUE(refused) << method;
    EXPECT_EQ(refused->kind, ClientErrorKind::InvalidRequest);
  }
}

}  // namespace
}  // namespace qm::net
