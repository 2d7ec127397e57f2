#include <gtest/gtest.h>

#include "net/query.hpp"

namespace qm::net {
namespace {

struct QueryCase {
  const char* name;
  std::string query;
  std::vector<std::pair<std::string, std::string>> pairs;
};

class Query : public ::testing::TestWithParam<QueryCase> {};

TEST_P(Query, FormDecodes) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const QueryPair& p : parse_query(GetParam().query)) got.emplace_back(p.key, p.value);
  EXPECT_EQ(got, GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Query,
    ::testing::Values(QueryCase{"Empty", "", {}},
                      QueryCase{"Pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                      QueryCase{"PlusIsSpace", "projectName=My+Room%21", {{"projectName", "My Room!"}}},
                      QueryCase{"KeyWithoutValue", "flag&x=", {{"flag", ""}, {"x", ""}}},
                      QueryCase{"EmptyPiecesSkipped", "&&a=1&", {{"a", "1"}}},
                      QueryCase{"OnlyFirstEqualsSplits", "a=b=c", {{"a", "b=c"}}},
                      QueryCase{"RepeatsKept", "q=1&q=2", {{"q", "1"}, {"q", "2"}}},
                      QueryCase{"BadPercentStays", "a=%zz%4", {{"a", "%zz%4"}}},
                      QueryCase{"NotUtf8Replaced", "a=%FF", {{"a", "\xEF\xBF\xBD"}}}),
    [](const auto& info) { return info.param.name; });

TEST(Query, SegmentDecodingRefusesNonUtf8) {
  EXPECT_EQ(percent_decode_segment("a%2Fb+c"), std::optional<std::string>("a/b+c"));
  EXPECT_EQ(percent_decode_segment("%C0%AF"), std::nullopt);  // overlong '/'
  EXPECT_EQ(percent_decode_segment("%ED%A0%80"), std::nullopt);  // surrogate
}

TEST(Query, RejectionIsPlainText400) {
  Response r = query_rejection("missing field `q`");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `q`");
  EXPECT_EQ(*r.headers.find("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace qm::net
