#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"

namespace qm::json {
namespace {

struct NumberCase {
  double value;
  std::string plain_sign;   // the general form
  std::string always_sign;  // the trigger-graph checksum form
};

class WriterNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WriterNumberTest, WritesShortestRoundTripSpelling) {
  const NumberCase& c = GetParam();
  std::string out;
  append_double(out, c.value);
  EXPECT_EQ(out, c.plain_sign);
  std::string signed_out;
  append_double(signed_out, c.value, ExponentSign::Always);
  EXPECT_EQ(signed_out, c.always_sign);
  // Reads back to the very same double.
  Result<Value> back = parse(out);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(back->is_double());
  EXPECT_EQ(back->as_double(), c.value);
  EXPECT_EQ(std::signbit(back->as_double()), std::signbit(c.value));
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, WriterNumberTest,
    ::testing::Values(NumberCase{1.0, "1.0", "1.0"}, NumberCase{250000.0, "250000.0", "250000.0"},
                      NumberCase{1e16, "1e16", "1e+16"}, NumberCase{1.5e-7, "1.5e-7", "1.5e-7"},
                      NumberCase{-0.0, "-0.0", "-0.0"}, NumberCase{0.0, "0.0", "0.0"},
                      NumberCase{0.1, "0.1", "0.1"}, NumberCase{100.0, "100.0", "100.0"},
                      NumberCase{0.25, "0.25", "0.25"}, NumberCase{1e-5, "0.00001", "0.00001"},
                      NumberCase{1e-6, "1e-6", "1e-6"}, NumberCase{-2.5e20, "-2.5e20", "-2.5e+20"},
                      NumberCase{1.5e16, "1.5e16", "1.5e+16"},
                      NumberCase{9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
                      NumberCase{123.456, "123.456", "123.456"}, NumberCase{5e-324, "5e-324", "5e-324"},
                      NumberCase{1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
                      NumberCase{18446744073709551616.0, "1.8446744073709552e19", "1.8446744073709552e+19"}));

TEST(WriterTest, WritesIntegersExactly) {
  Value v = Array{Value(std::numeric_limits<std::uint64_t>::max()),
                  Value(std::numeric_limits<std::int64_t>::min()), Value(7), Value(-7), Value(0)};
  EXPECT_EQ(write_compact(v), "[18446744073709551615,-9223372036854775808,7,-7,0]");
}

TEST(WriterTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const std::string text = "q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xC3\xA9";
  EXPECT_EQ(write_compact(Value(text)), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xC3\xA9\"");
  std::string nul;
  append_string(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(WriterTest, PrettyFormIndentsTwoSpacesWithoutFinalNewline) {
  Result<Value> v = parse(R"({"b":[1,{},[]],"a":{"x":null,"y":"s"},"c":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": \"s\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(write_pretty(Value(Object{})), "{}");
  EXPECT_EQ(write_compact(*v), R"({"a":{"x":null,"y":"s"},"b":[1,{},[]],"c":[]})");
}

// Documents of every shape: read -> write -> read gives the same value, and writing is stable.
TEST(WriterTest, RoundTripsACorpus) {
  const char* corpus[] = {
      "null",
      "true",
      "false",
      "0",
      "-1",
      "18446744073709551615",
      "-9223372036854775808",
      "1.0",
      "1e2",
      "0.1",
      "1e16",
      "1.5e-7",
      "-0.0",
      "5e-324",
      "1.7976931348623157e308",
      "123456789012345678901234567890",
      R"("")",
      R"("\u0000\u001f\"\\/é😀")",
      "[]",
      "{}",
      R"({"kind":"quillmere.scene.v1","revision":3,"data":{"objects":[{"objectId":"o1",)"
      R"("position":[0.5,-1.25,3e-9],"visible":true,"tags":[]}],"z":{"y":{"x":[[[]]]}}}})",
      R"({"b":1,"a":2,"b":3,"é":{"Z":[1,2.5,"x",null,false]}})",
      "[[[[[[[[[[1]]]]]]]]]]",
  };
  for (const char* text : corpus) {
    SCOPED_TRACE(text);
    Result<Value> first = parse(text);
    ASSERT_TRUE(first) << first.error().display();
    const std::string compact = write_compact(*first);
    const std::string pretty = write_pretty(*first);
    Result<Value> from_compact = parse(compact);
    Result<Value> from_pretty = parse(pretty);
    ASSERT_TRUE(from_compact);
    ASSERT_TRUE(from_pretty);
    EXPECT_EQ(*from_compact, *first);
    EXPECT_EQ(*from_pretty, *first);
    EXPECT_EQ(write_compact(*from_compact), compact);
    EXPECT_EQ(write_compact(*from_pretty), compact);
  }
}

}  // namespace
}  // namespace qm::json
