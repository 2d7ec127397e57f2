/*
 * Tests the JSON writer against pinned bytes, against the reader and against itself. Doubles get
 * the shortest spelling that reads back: exponents -5 to 15 are laid out as decimals with a
 * trailing .0 when whole, and other exponents in scientific form, where only ExponentSign::Always
 * adds a plus sign to positive exponents. Integers are written exactly, and strings escape only
 * quotes, backslashes and control bytes. Round trips through parse check that compact and pretty
 * output read back to equal values and rewrite to the same compact bytes. A randomized test makes
 * the value Writer, the event-driven Writer, the free write functions and a printf-based reference
 * agree.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "json/reader.hpp"

namespace qm::json {
namespace {

// One double with its expected spelling in both exponent forms; negative exponents are spelled the
// same in both.
struct NumberCase {
  double value;
  std::string plain_sign;   // the general form
  std::string always_sign;  // the trigger-graph checksum form
};

class WriterNumberTest : public ::testing::TestWithParam<NumberCase> {};

// The signbit check is needed because -0.0 == 0.0 compares true, so only the sign shows that the
// negative zero survived.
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

// The cases sit on the layout's edges: 1e-5 is still a decimal (0.00001) while 1e-6 is not, and
// 9999999999999998.0 stays a decimal while 1e16 does not. Whole values keep .0 so that they read
// back as doubles.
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

// The ends of both 64-bit ranges come out digit for digit, where a double would round them.
TEST(WriterTest, WritesIntegersExactly) {
  Value v = Array{Value(std::numeric_limits<std::uint64_t>::max()),
                  Value(std::numeric_limits<std::int64_t>::min()), Value(7), Value(-7), Value(0)};
  EXPECT_EQ(write_compact(v), "[18446744073709551615,-9223372036854775808,7,-7,0]");
}

TEST(WriterTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const std::string text = "q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xC3\xA9";
  EXPECT_EQ(write_compact(Value(text)), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xC3\xA9\"");
  std::string nul;
  // An explicit length of 1 is needed, since a string built from the C literal would stop before
  // the NUL.
  append_string(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(WriterTest, PrettyFormIndentsTwoSpacesWithoutFinalNewline) {
  // The keys arrive out of order and come out sorted in both forms; empty containers stay on one
  // line as {} or [].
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
  // The 30-digit integer fits neither 64-bit type; the loop only asks that it round-trip, whatever
  // kind the reader makes of it.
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
  // Rewriting both reparsed values and comparing them with the first compact text shows that
  // writing is a fixed point, not just that values compare equal.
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

// Exact bytes of both forms for values at every edge of the number format and of escaping, so
// that no change to the writer's speed can move a byte of a stored checksum.
Value edge_document() {
  std::string controls;
  // Holds all 32 control bytes, NUL included, so the pinned string shows which ones get short
  // escapes.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  return Object{
      {"doubles", Array{5e-324,
                        2.225073858507201e-308,
                        2.2250738585072014e-308,
                        1e-7,
                        1.5e-7,
                        9.999999999999999e-6,
                        1e-5,
                        0.00001234,
                        0.1,
                        1.0,
                        -1.0,
                        250000.0,
                        9007199254740993.0,
                        9999999999999998.0,
                        1e16,
                        1.0000000000000002e16,
                        1.7976931348623157e308,
                        -0.0,
                        0.0,
                        -1.5e-300,
                        123456.789e3,
                        std::numeric_limits<double>::infinity()}},
      {"integers",
       Array{Value(0), Value(-1), Value(9007199254740993ull), Value(std::int64_t{-9007199254740993}),
             Value(std::numeric_limits<std::uint64_t>::max()),
             Value(std::numeric_limits<std::int64_t>::min())}},
      {"strings", Array{"", controls, "\"\\/\x7f", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain"}},
      {"nested", Object{{"a", Array{}}, {"b", Object{}}, {"c", Array{Array{Object{{"k", nullptr}}}, true}}}},
  };
}

TEST(WriterTest, PinsTheExactBytesOfEdgeValues) {
  const Value v = edge_document();
  // 9007199254740993.0 is not a double and is pinned as 9007199254740992.0, 123456.789e3 is pinned
  // as 123456789.0, and infinity is written as null.
  const std::string doubles =
      "[5e-324,2.225073858507201e-308,2.2250738585072014e-308,1e-7,1.5e-7,9.999999999999999e-6,0.00001,"
      "0.00001234,0.1,1.0,-1.0,250000.0,9007199254740992.0,9999999999999998.0,1e16,1.0000000000000002e16,"
      "1.7976931348623157e308,-0.0,0.0,-1.5e-300,123456789.0,null]";
  // As integers, the same 9007199254740993 keeps its last digit, unlike the double above.
  const std::string integers =
      "[0,-1,9007199254740993,-9007199254740993,18446744073709551615,-9223372036854775808]";
  const std::string strings =
      "[\"\",\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
      "\\u001e\\u001f\",\"\\\"\\\\/\x7f\",\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",\"plain\"]";
  EXPECT_EQ(write_compact(v),
            "{\"doubles\":" + doubles + ",\"integers\":" + integers +
                ",\"nested\":{\"a\":[],\"b\":{},\"c\":[[{\"k\":null}],true]},\"strings\":" + strings + "}");
  const std::string pretty = write_pretty(v);
  // Only parts of the pretty form are pinned: its start, the signed zeros, the nested block and
  // its end.
  EXPECT_TRUE(pretty.starts_with("{\n  \"doubles\": [\n    5e-324,\n    2.225073858507201e-308,\n"))
      << pretty;
  EXPECT_NE(pretty.find("    -0.0,\n    0.0,\n"), std::string::npos);
  EXPECT_NE(pretty.find("  \"nested\": {\n"
                        "    \"a\": [],\n"
                        "    \"b\": {},\n"
                        "    \"c\": [\n"
                        "      [\n"
                        "        {\n"
                        "          \"k\": null\n"
                        "        }\n"
                        "      ],\n"
                        "      true\n"
                        "    ]\n"
                        "  },\n"),
            std::string::npos);
  EXPECT_TRUE(pretty.ends_with(",\n    \"plain\"\n  ]\n}")) << pretty;
  // Under Always, negative exponents such as e-324 and e-308 stay as they are, while e16 and e308
  // become e+16 and e+308.
  EXPECT_NE(write_compact(v, ExponentSign::Always).find("[5e-324,2.225073858507201e-308,"),
            std::string::npos);
  EXPECT_NE(
      write_compact(v, ExponentSign::Always).find(",1e+16,1.0000000000000002e+16,1.7976931348623157e+308,"),
      std::string::npos);
}

// Drives the event interface by hand over a value, as record codecs and handlers do.
void write_events(Writer& w, const Value& v) {
  // Each scalar becomes one Writer call; containers recurse between their begin and end calls, and
  // each member's key is written just before its value.
  switch (v.kind()) {
    case Value::Kind::Null:
      w.null();
      break;
    case Value::Kind::Bool:
      w.boolean(v.as_bool());
      break;
    case Value::Kind::Int:
      w.integer(v.as_int());
      break;
    case Value::Kind::Uint:
      w.unsigned_integer(v.as_uint());
      break;
    case Value::Kind::Double:
      w.number(v.as_double());
      break;
    case Value::Kind::String:
      w.string(v.as_string());
      break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& item : v.as_array()) write_events(w, item);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, item] : v.as_object()) {
        w.key(k);
        write_events(w, item);
      }
      w.end_object();
      break;
  }
}

// The shortest digits that read back, found the slow way (increasing printf precision), laid out
// in the writer's forms: a reference that shares no code with the writer.
std::string reference_double(double d) {
  char buf[64];
  int precision = 0;
  // Tries ever more digits after the point until strtod reads the text back as d; 17 significant
  // digits (precision 16) always suffice for a double.
  for (; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  // Reprinting keeps buf in step with precision even when the loop ends without a break.
  std::snprintf(buf, sizeof buf, "%.*e", precision, d);
  std::string sci = buf;
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // For 1.5e-7, %e gives 1.5e-07, so the digits are 15 and stoi reads the exponent as -7.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  // Worked cases: 1e-5 gives 0. followed by four zeros and 1, which is 0.00001; 250000 has digits
  // 25 and six whole places, padded to 250000.0; 123.456 splits after its three whole digits.
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  // Scientific form has no plus sign and no leading exponent zeros, so -2.5e20 gives digits 25 and
  // the text -2.5e20.
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exponent);
}

// Random documents (fixed seed): the value writer, the event writer and a reference agree byte for
// byte, in both layouts and both exponent spellings.
TEST(WriterTest, ValueWriterMatchesEventWriterAndReferenceNumbers) {
  std::uint64_t seed = 7;
  // A fixed-seed linear congruential step keeps the documents the same on every run; each call
  // returns the new state without its low 11 bits.
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 11;
  };
  auto random_double = [&] {
    for (;;) {
      // Every exponent, and short decimals as people write them.
      const std::uint64_t bits = (next() << 11) ^ next();
      double d = 0;
      if (next() % 2 == 0) {
        std::memcpy(&d, &bits, sizeof d);
      } else {
        d = static_cast<double>(static_cast<std::int64_t>(next() % 2000001) - 1000000) *
            std::pow(10.0, static_cast<double>(static_cast<int>(next() % 44) - 22));
      }
      if (std::isfinite(d) && d != 0.0) return d;
    }
  };
  auto random_string = [&] {
    static const char* pieces[] = {"a",
                                   "Z",
                                   " ",
                                   "\"",
                                   "\\",
                                   "/",
                                   "\n",
                                   "\t",
                                   "\x01",
                                   "\x1f",
                                   "\x7f",
                                   "\xC3\xA9",
                                   "\xE2\x82\xAC",
                                   "\xF0\x9F\x98\x80",
                                   "long run of plain text"};
    std::string s;
    // Zero to eleven pieces, so empty strings occur too.
    for (std::uint64_t n = next() % 12; n > 0; --n) s += pieces[next() % std::size(pieces)];
    return s;
  };
  std::function<Value(int)> random_value = [&](int depth) -> Value {
    // Beyond depth 4 only the six scalar cases can be drawn, which bounds the nesting.
    switch (next() % (depth > 4 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return next() % 2 == 0;
      case 2:
        // A difference of two draws, so both signs occur.
        return static_cast<long long>(next()) - static_cast<long long>(next());
      case 3:
        // Shifting into the top bits reaches values above the int64 range.
        return static_cast<unsigned long long>(next() << 11);
      case 4:
        return random_double();
      case 5:
        return random_string();
      case 6: {
        Array a;
        for (std::uint64_t n = next() % 6; n > 0; --n) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        std::vector<Object::Member> members;
        for (std::uint64_t n = next() % 6; n > 0; --n)
          members.emplace_back(random_string(), random_value(depth + 1));
        // Random keys may repeat, two empty ones for example; the writers are compared on whatever
        // object from_members builds from them.
        return Object::from_members(std::move(members));
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    const Value v = random_value(0);
    for (const Style style : {Style::Compact, Style::Pretty}) {
      for (const ExponentSign sign : {ExponentSign::WhenNegative, ExponentSign::Always}) {
        std::string by_value = "[";  // after text already in the buffer, as callers append
        Writer value_writer(by_value, style, sign);
        value_writer.value(v);
        std::string by_events = "[";
        Writer event_writer(by_events, style, sign);
        write_events(event_writer, v);
        ASSERT_EQ(by_value, by_events);
        // The free functions must give the same bytes as a Writer started after text already in
        // the buffer, once the leading [ is removed.
        const std::string whole = style == Style::Compact ? write_compact(v, sign) : write_pretty(v, sign);
        ASSERT_EQ("[" + whole, by_value);
        // Inside open containers the value's own layout is indented to where it stands.
        std::string nested_by_value;
        Writer nested_value_writer(nested_by_value, style, sign);
        // Writing v twice in an array under a key checks the indentation and commas at depth two
        // against the event path.
        nested_value_writer.begin_object();
        nested_value_writer.key("k");
        nested_value_writer.begin_array();
        nested_value_writer.value(v);
        nested_value_writer.value(v);
        nested_value_writer.end_array();
        nested_value_writer.end_object();
        std::string nested_by_events;
        Writer nested_event_writer(nested_by_events, style, sign);
        write_events(nested_event_writer, Object{{"k", Array{v, v}}});
        ASSERT_EQ(nested_by_value, nested_by_events);
      }
    }
  }
  // A separate sweep compares only the spelling of doubles with the printf-based reference.
  for (int i = 0; i < 20000; ++i) {
    const double d = random_double();
    std::string out;
    append_double(out, d);
    // std::hexfloat prints a failing double exactly, so the case can be run again.
    ASSERT_EQ(out, reference_double(d)) << std::hexfloat << d;
  }
}

}  // namespace
}  // namespace qm::json
