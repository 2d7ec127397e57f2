#include "text/quoted.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::text
