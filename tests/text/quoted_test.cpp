#include "text/quoted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "printable.hpp"

namespace qm::text {
namespace {

struct QuotedCase {
  std::string text;
  const char* quoted;
};

const QuotedCase kQuotedTextCases[] = {
    QuotedCase{"", R"("")"},
    QuotedCase{"background task failed", R"("background task failed")"},
    QuotedCase{R"(C:\ProgramData\Quillmere)", R"("C:\\ProgramData\\Quillmere")"},
    QuotedCase{"say \"hi\"", R"("say \"hi\"")"},
    QuotedCase{"Usage:\n  --port\t<PORT>\r\n", R"("Usage:\n  --port\t<PORT>\r\n")"},
    QuotedCase{std::string("a\0b", 3), R"("a\u{0}b")"},
    QuotedCase{"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
    QuotedCase{"\xc2\x85\xc2\x9f", R"("\u{85}\u{9f}")"},
    QuotedCase{"caf\xc3\xa9 \xe2\x80\xa8 ok", "\"caf\xc3\xa9 \xe2\x80\xa8 ok\""},
    QuotedCase{"'single'", R"("'single'")"},
    QuotedCase{"bad \xff\xc3", R"("bad \xff\xc3")"}};

TEST(QuotedTextTest, EscapesWhatWouldBreakOneLine) {
  for (const auto& c : kQuotedTextCases) {
    SCOPED_TRACE(test::printable(c.text));
    EXPECT_EQ(quoted_text(c.text), c.quoted);
  }
}

TEST(DebugQuotedTest, ShowsInvisibleCharactersByCodePoint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"bell\x07"
       "del\x7f",
       R"("bell\u{7}del\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // accented letter unchanged
      {"it's", R"("it's")"},               // apostrophe unchanged
      {"a\xE2\x80\x8D"
       "b",
       R"("a\u{200d}b")"},             // zero-width joiner (format)
      {"e\xCC\x81", R"("e\u{301}")"},  // combining acute (extends a grapheme)
      {"no\xC2\xA0"
       "break",
       R"("no\u{a0}break")"},                              // space other than the blank
      {"line\xE2\x80\xA8sep", R"("line\u{2028}sep")"},     // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},                   // private use
      {"\xF0\x9F\x98\x80 ok", "\"\xF0\x9F\x98\x80 ok\""},  // emoji and blank unchanged
      {"bad \xFF", R"("bad \u{fffd}")"},                   // not UTF-8
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(test::printable(input));
    EXPECT_EQ(debug_quoted(input), expected);
  }
}

}  // namespace
}  // namespace qm::text
