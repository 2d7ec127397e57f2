/*
 * Checks the JSON value model: objects keep one value per key in byte order of their keys, with
 * later entries and insert_or_assign replacing earlier ones. Integers of any C++ type compare by
 * value, and an integer never equals a double.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace qm::json {
namespace {

TEST(ValueTest, ObjectStaysSortedByBytesWithOneValuePerKey) {
  // The duplicate key b keeps its later value, 4, as the written form below confirms.
  Object o{{"b", 1}, {"\xC3\xA9", 2}, {"B", 3}, {"b", 4}};
  o.insert_or_assign("a", Array{true, nullptr});
  o.insert_or_assign("B", "replaced");
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(write_compact(Value(o)), "{\"B\":\"replaced\",\"a\":[true,null],\"b\":4,\"\xC3\xA9\":2}");
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(*o.find("b"), Value(4));
  EXPECT_EQ(o.find("c"), nullptr);
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
}

TEST(ValueTest, IntegersCompareByValueWhateverTheirCppType) {
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_EQ(Value(5LL), Value(5ULL));
  EXPECT_TRUE(Value(-5).kind() == Value::Kind::Int);
  EXPECT_TRUE(Value(0).kind() == Value::Kind::Uint);
  // An integer and a double are different values: 1 and 1.0 write differently.
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_EQ(Value(Object{{"a", 1}}).find("a")->as_uint(), 1u);
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
}

}  // namespace
}  // namespace qm::json
