#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/writer.hpp"

namespace qm::json {
namespace {

struct SyntaxCase {
  const char* name;
  std::string text;
  std::string expected;  // display form: message with position
};

class ReaderSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(ReaderSyntaxTest, ReportsMessageAndPosition) {
  const SyntaxCase& c = GetParam();
  Result<Value> r = parse(c.text);
  ASSERT_FALSE(r) << "accepted: " << c.text;
  EXPECT_EQ(r.error().display(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ReaderSyntaxTest,
    ::testing::Values(
        SyntaxCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"OnlyWhitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"OpenList", "[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"ListAfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"OpenObject", "{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"ObjectAfterKey", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"ObjectAfterColon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"OpenString", "\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"ListTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"ObjectTrailingComma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"TrailingCommaOnLaterLine", "{\n  \"a\": [\n    1,\n  ]\n}",
                   "trailing comma at line 4 column 3"},
        SyntaxCase{"MissingComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"MissingMemberComma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"NumberKey", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"BareWord", "[x]", "expected value at line 1 column 2"},
        SyntaxCase{"BadLiteral", "[trux]", "expected ident at line 1 column 5"},
        SyntaxCase{"TrailingCharacters", "{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"SecondValue", "1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"BadEscape", "\"a\\q\"", "invalid escape at line 1 column 4"},
        // A newline taken as the bad byte itself starts no line; one passed as whitespace does.
        SyntaxCase{"NewlineInString", "[\n\"ab\ncd\"]",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 4"},
        SyntaxCase{"EscapedNewline", "[\n\"a\\\n\"]", "invalid escape at line 2 column 4"},
        SyntaxCase{"NewlineAsHexDigit", "\"\\u12\n\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"LiteralCutByNewline", "[nul\n]", "expected ident at line 1 column 5"},
        SyntaxCase{"NumberCutByNewline", "[1.\n]", "invalid number at line 1 column 4"},
        SyntaxCase{"CrLfLines", "{\r\n  \"a\": 1,\r\n  \"b\" 2\r\n}", "expected `:` at line 3 column 7"},
        SyntaxCase{"IndentedLaterLine", "[\n" + std::string(40, ' ') + "1,\n" + std::string(17, ' ') + "x]",
                   "expected value at line 3 column 18"},
        SyntaxCase{"BadHexEscape", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"LoneLeadingSurrogate", "\"\\ud800\"",
                   "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"LeadingSurrogateThenLetter", "\"\\ud800\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"LoneTrailingSurrogate", "\"\\udc00\"",
                   "lone trailing surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"ControlCharacter", "\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"InvalidUtf8", "\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"Utf8EncodedSurrogate", "\"\xED\xA0\x80\"",
                   "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        SyntaxCase{"BareMinus", "[-]", "invalid number at line 1 column 3"},
        SyntaxCase{"PointWithoutDigits", "1.e3", "invalid number at line 1 column 3"},
        SyntaxCase{"DoubleOverflow", "[1e400]", "number out of range at line 1 column 6"},
        SyntaxCase{"LongIntegerOverflow", "1" + std::string(400, '0'),
                   "number out of range at line 1 column 401"},
        SyntaxCase{"LeadingZerosDoNotHideOverflow", "0.0001e400", "number out of range at line 1 column 10"},
        SyntaxCase{"FractionZerosDoNotHideOverflow", "0." + std::string(400, '0') + "1e800",
                   "number out of range at line 1 column 407"}),
    [](const auto& info) { return info.param.name; });

TEST(ReaderTest, KeepsIntegersExactAndOthersAsDoubles) {
  Result<Value> r = parse(
      "[18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809,"
      " 1.0, 1e2, -0, 7, -7, 1e-400]");
  ASSERT_TRUE(r) << r.error().display();
  const Array& a = r->as_array();
  EXPECT_EQ(a[0].as_uint(), 18446744073709551615ull);
  EXPECT_EQ(a[1].as_int(), INT64_MIN);
  EXPECT_EQ(a[2].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[3].as_double(), -9223372036854775809.0);
  EXPECT_TRUE(a[4].is_double());
  EXPECT_EQ(a[5].as_double(), 100.0);
  ASSERT_TRUE(a[6].is_double()) << "-0 is no integer";
  EXPECT_TRUE(std::signbit(a[6].as_double()));
  EXPECT_EQ(a[7].as_uint(), 7u);
  EXPECT_EQ(a[8].as_int(), -7);
  EXPECT_EQ(a[9].as_double(), 0.0);
}

// Only numbers without fraction or exponent from -2^63 to -1 or 0 to 2^64-1 stay integers; every
// spelling of negative zero is the float, so the compact form (what a checksum covers) is the same.
// Decimals short enough for the quick exact conversion, and some just beyond it, read as the
// nearest double exactly as the C library reads them (random, fixed seed).
TEST(ReaderTest, DecimalsReadAsTheNearestDouble) {
  std::uint64_t seed = 11;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 11;
  };
  for (int i = 0; i < 50000; ++i) {
    std::string digits = std::to_string(next() % 10 == 0 ? next() : next() % 100000000);
    digits += std::to_string(next() % 10000000000ull);
    digits.resize(1 + next() % std::min<std::size_t>(digits.size(), 21));
    if (digits.size() > 1 && digits[0] == '0') digits[0] = '1';
    const std::size_t point = next() % (digits.size() + 1);
    std::string text = next() % 2 == 0 ? "-" : "";
    text += point == digits.size()
                ? digits + ".0"
                : (point == 0 ? "0." + digits : digits.substr(0, point) + "." + digits.substr(point));
    if (next() % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
    SCOPED_TRACE(text);
    Result<Value> r = parse(text);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->is_double());
    const double expected = std::strtod(text.c_str(), nullptr);
    const double got = r->as_double();
    ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
  }
}

TEST(ReaderTest, NegativeZeroIsTheFloatInEverySpelling) {
  Result<Value> r = parse(R"({"a":-0,"b":[-0,0,-0.0,-0e5,0.0],"c":{"d":-0}})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(write_compact(*r), R"({"a":-0.0,"b":[-0.0,0,-0.0,-0.0,0.0],"c":{"d":-0.0}})");
}

TEST(ReaderTest, NumbersBelowTheSmallestDoubleReadAsZero) {
  const std::string tiny = "0." + std::string(400, '0') + "1";
  for (const std::string& text : std::vector<std::string>{tiny, "-" + tiny, tiny + "e50", "1e-400", "-1e-400",
                                                          "1" + std::string(400, '0') + "e-800", "0e999"}) {
    SCOPED_TRACE(text.substr(0, 20));
    Result<Value> r = parse(text);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->is_double());
    EXPECT_EQ(r->as_double(), 0.0);
    EXPECT_EQ(std::signbit(r->as_double()), text[0] == '-');
  }
}

TEST(ReaderTest, DecodesEscapesAndSurrogatePairs) {
  Result<Value> r = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(r) << r.error().display();
  const Array& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), "\xC3\xA9");
}

TEST(ReaderTest, ObjectKeepsLastOfRepeatedKeyAndSortsByBytes) {
  Result<Value> r = parse(R"({"b":1,"\u00e9":0,"a":2,"b":3,"Z":4})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write_compact(*r), "{\"Z\":4,\"a\":2,\"b\":3,\"\xC3\xA9\":0}");
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

struct DepthCase {
  const char* name;
  ReadOptions options;
  std::size_t depth;
  bool accepted;
};

class ReaderDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(ReaderDepthTest, AppliesTheLimitToArraysAndObjects) {
  const DepthCase& c = GetParam();
  std::string arrays = nested(c.depth, '[', ']');
  std::string objects;
  for (std::size_t i = 0; i < c.depth; ++i) objects += i + 1 < c.depth ? "{\"k\":" : "{}";
  objects += std::string(c.depth - 1, '}');
  for (const std::string& text : {arrays, objects}) {
    Result<Value> r = parse(text, c.options);
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().display();
      // Read back what was written: the writer's output stays within the same limit.
      if (r) {
        EXPECT_TRUE(parse(write_pretty(*r), c.options));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "recursion limit exceeded");
      EXPECT_EQ(r.error().line, 1u);
      EXPECT_EQ(r.error().column, text[0] == '[' ? c.options.max_depth + 1 : 5 * c.options.max_depth + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ReaderDepthTest,
    ::testing::Values(DepthCase{"RequestBodyAtLimit", kRequestBodyReadOptions, 127, true},
                      DepthCase{"RequestBodyOverLimit", kRequestBodyReadOptions, 128, false},
                      DepthCase{"DocumentTakesStoredBodies", kDocumentReadOptions, 129, true},
                      DepthCase{"DocumentAtLimit", kDocumentReadOptions, 160, true},
                      DepthCase{"DocumentOverLimit", kDocumentReadOptions, 161, false}),
    [](const auto& info) { return info.param.name; });

TEST(ReaderTest, DeepNestingEndsInRecursionLimitNotACrash) {
  for (std::size_t count : {std::size_t{100000}, std::size_t{1} << 20}) {
    for (ReadOptions options : {kRequestBodyReadOptions, kDocumentReadOptions}) {
      Result<Value> r = parse(std::string(count, '['), options);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                "recursion limit exceeded at line 1 column " + std::to_string(options.max_depth + 1));
    }
  }
}

TEST(ReaderTest, SkippedValuesAreCheckedAndBoundedToo) {
  const std::string deep_text = "{\"x\":" + std::string(200, '[') + "}";
  TextCursor deep(deep_text, kRequestBodyReadOptions);
  bool more = false;
  std::string key;
  ASSERT_TRUE(deep.begin_object());
  ASSERT_TRUE(deep.next_key(more, key));
  EXPECT_FALSE(deep.skip_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  TextCursor bad("{\"x\":[1,],\"y\":2}");
  ASSERT_TRUE(bad.begin_object());
  ASSERT_TRUE(bad.next_key(more, key));
  EXPECT_FALSE(bad.skip_value());
  EXPECT_EQ(bad.error().display(), "trailing comma at line 1 column 9");
}

TEST(ReaderTest, ValueCursorWalksWhatTextCursorReads) {
  Result<Value> v = parse(R"({"a":[1,{"b":null}],"c":"x"})");
  ASSERT_TRUE(v);
  ValueCursor c(*v);
  Value copy;
  ASSERT_TRUE(c.read_value(copy));
  EXPECT_EQ(copy, *v);
}

}  // namespace
}  // namespace qm::json
