#include "text/percent_decoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "printable.hpp"

namespace qm::text {
namespace {

struct DecodeCase {
  std::string text;
  std::string decoded;
};

TEST(PercentDecodeTest, DecodesOnlyWholeEscapes) {
  const DecodeCase cases[] = {
      {"", ""},
      {"plain/path.glb", "plain/path.glb"},
      {"a%20b", "a b"},
      {"%2e%2E%2f", "../"},             // either case of hex digit
      {"%41%42", "AB"},                 // adjacent escapes, the last one ending the text
      {"100%", "100%"},                 // lone percent at the end
      {"%4", "%4"},                     // one digit short
      {"%zz%4g", "%zz%4g"},             // bad digits stay
      {"%%41", "%A"},                   // the first percent has no digits; the second decodes
      {"%00x", std::string("\0x", 2)},  // a NUL byte comes through for the caller to refuse
      {"%C3%A9%FF", "\xC3\xA9\xFF"},    // bytes, not characters: no UTF-8 check here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::printable(c.text));
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

TEST(PercentDecodeTest, HexDigitValues) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit_value(c), -1) << int{c};
}

}  // namespace
}  // namespace qm::text
