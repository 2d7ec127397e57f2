#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include "printable.hpp"

namespace qm::text {
namespace {

struct TrimCase {
  std::string text;
  std::string trimmed;
};

const TrimCase kTrimCases[] = {
    TrimCase{"", ""}, TrimCase{" \t\n\v\f\r", ""},
    // U+3000 ideographic space, U+2029 paragraph separator, NEL, NBSP
    TrimCase{"\xe3\x80\x80 a  b\xe2\x80\xa9", "a  b"}, TrimCase{"\xc2\x85x\xc2\xa0", "x"},
    TrimCase{"\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9fid\xe2\x80\xa8", "id"},
    // U+200B zero width space and U+FEFF are not White_Space
    TrimCase{"\xe2\x80\x8b", "\xe2\x80\x8b"}, TrimCase{" \xef\xbb\xbfx ", "\xef\xbb\xbfx"},
    // a bad byte is kept as text, never trimmed away or overrun
    TrimCase{"\xff ", "\xff"}, TrimCase{" \xe2\x80", "\xe2\x80"}};

TEST(UnicodeTest, RemovesWhiteSpacePropertyCharactersAtBothEndsOnly) {
  for (const auto& c : kTrimCases) {
    SCOPED_TRACE(test::printable(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
  }
}

TEST(UnicodeTest, SplitsAtRunsOfWhiteSpace) {
  const auto words = split_white_space(" Big\xe2\x80\x83 red\t\tbutton \n");
  EXPECT_EQ(words, (std::vector<std::string_view>{"Big", "red", "button"}));
  EXPECT_TRUE(split_white_space(" \xe3\x80\x80 ").empty());
}

TEST(UnicodeTest, LowerCaseUsesTheFullMapping) {
  // U+0130 capital I with dot lowers to two characters without any locale rule.
  EXPECT_EQ(to_lower_full("\xc4\xb0STANBUL"), "i\xcc\x87stanbul");
  EXPECT_EQ(to_lower_full("\xc3\x80 Model.GLB"), "\xc3\xa0 model.glb");
  EXPECT_EQ(to_lower_full(""), "");
}

TEST(UnicodeTest, NfcComposesAndCanonicalisesSingletons) {
  EXPECT_EQ(to_nfc("e\xcc\x81"), "\xc3\xa9");     // e + combining acute
  EXPECT_EQ(to_nfc("\xe2\x84\xab"), "\xc3\x85");  // angstrom sign
  EXPECT_EQ(to_nfc("scene/model.glb"), "scene/model.glb");
  EXPECT_EQ(to_nfc("\xff"), "\xef\xbf\xbd");  // bad byte becomes U+FFFD
}

TEST(UnicodeTest, WellFormedReplacesOnlyBadSequences) {
  EXPECT_EQ(to_well_formed_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(to_well_formed_utf8("a\xff"
                                "b"),
            "a\xef\xbf\xbd"
            "b");
  // A truncated sequence at the end is one replacement, not one per byte.
  EXPECT_EQ(to_well_formed_utf8("x\xe2\x82"), "x\xef\xbf\xbd");
  EXPECT_EQ(to_well_formed_utf8(std::string_view("\0", 1)), std::string(1, '\0'));
}

TEST(UnicodeTest, ValidUtf8RefusesEveryIllFormedSpelling) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},  // U+FFFF and U+10FFFF are characters
      {std::string("a\0b", 3), true},          // NUL is a character; callers refuse it themselves
      {"\xc0\xaf", false},                     // overlong '/'
      {"\xe0\x80\xae", false},                 // overlong '.'
      {"\xf0\x80\x80\xaf", false},             // overlong '/' in four bytes
      {"\xed\xa0\x80", false},                 // a surrogate
      {"\xf4\x90\x80\x80", false},             // past U+10FFFF
      {"\x80", false},                         // a stray continuation byte
      {"x\xe2\x82", false},                    // cut short at the end
      {"\xe2\x82x", false},                    // cut short before a letter
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(test::printable(text));
    EXPECT_EQ(is_valid_utf8(text), valid);
  }
}

TEST(UnicodeTest, CodePointsAndUtf8MakeARoundTrip) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string(1, '\0')},
      {U'A', "A"},
      {U'\u007F', "\x7f"},
      {U'\u0080', "\xc2\x80"},
      {U'\u00E9', "\xc3\xa9"},
      {U'\u07FF', "\xdf\xbf"},
      {U'\u0800', "\xe0\xa0\x80"},
      {U'\u2591', "\xe2\x96\x91"},
      {U'\uFFFF', "\xef\xbf\xbf"},
      {U'\U00010000', "\xf0\x90\x80\x80"},
      {U'\U0010FFFF', "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [code_point, utf8] : cases) {
    SCOPED_TRACE(test::printable(utf8));
    std::string out;
    append_utf8(out, code_point);
    EXPECT_EQ(out, utf8);
    EXPECT_EQ(code_points(utf8), std::vector<char32_t>{code_point});
  }
}

TEST(UnicodeTest, IllFormedSequencesAreReplacementCharacters) {
  // A truncated sequence is one replacement; each stray byte is one.
  EXPECT_EQ(code_points("a\xe2\x82"
                        "b\x80\xff"),
            (std::vector<char32_t>{U'a', 0xFFFD, U'b', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(code_points("\xc0\xaf"), (std::vector<char32_t>{0xFFFD, 0xFFFD}));  // overlong '/'
  EXPECT_TRUE(code_points("").empty());
  for (const char32_t not_a_character : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    append_utf8(out, not_a_character);
    EXPECT_EQ(out, "\xef\xbf\xbd");
  }
}

}  // namespace
}  // namespace qm::text
