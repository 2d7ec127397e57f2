#include "sketchfab/search_query.hpp"

#include <gtest/gtest.h>

namespace qm::sketchfab {
namespace {

TEST(SearchQueryTest, ReadsEveryParameterFormDecoded) {
  const auto query = parse_search_query(
      "q=red+chair%21&downloadable=true&animated=false&staffpicked=true&min_face_count=10&max_face_count="
      "18446744073709551615&license=by&sort_by=-likeCount&cursor=+c1+&other=x&other=y");
  ASSERT_TRUE(query.has_value()) << query.error();
  EXPECT_EQ(query->q, "red chair!");
  EXPECT_EQ(query->downloadable, true);
  EXPECT_EQ(query->animated, false);
  EXPECT_EQ(query->staffpicked, true);
  EXPECT_EQ(query->min_face_count, 10u);
  EXPECT_EQ(query->max_face_count, 18446744073709551615u);
  EXPECT_EQ(query->license, "by");
  EXPECT_EQ(query->sort_by, "-likeCount");
  EXPECT_EQ(query->cursor, " c1 ");
}

TEST(SearchQueryTest, EmptyQIsASearch) {
  const auto query = parse_search_query("q=");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->q, "");
  EXPECT_FALSE(query->downloadable.has_value());
}

TEST(SearchQueryTest, RefusesWhatCannotBeDecoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing field `q`"},
      {"downloadable=true", "missing field `q`"},
      {"q=a&q=b", "duplicate field `q`"},
      {"q=a&cursor=1&cursor=2", "duplicate field `cursor`"},
      {"q=a&downloadable=yes", "downloadable: provided string was not `true` or `false`"},
      {"q=a&animated=True", "animated: provided string was not `true` or `false`"},
      {"q=a&min_face_count=-1", "min_face_count: invalid digit found in string"},
      {"q=a&max_face_count=1.5", "max_face_count: invalid digit found in string"},
      {"q=a&max_face_count=", "max_face_count: cannot parse integer from empty string"},
      {"q=a&min_face_count=18446744073709551616", "min_face_count: number too large to fit in target type"},
  };
  for (const auto& [raw, description] : cases) {
    const auto query = parse_search_query(raw);
    ASSERT_FALSE(query.has_value()) << raw;
    EXPECT_EQ(query.error(), description) << raw;
  }
}

}  // namespace
}  // namespace qm::sketchfab
