/*
 * Tests of PullReader, the event-at-a-time XML reader. events_of calls next() until EndOfInput or
 * an error and turns each event into a short tag, so each case compares one vector; an error ends
 * the vector with its message. The cases cover text trimming, CDATA kept whole, references split
 * out of text, and self-closing tags as one event. They also check that the prolog, comments and
 * doctype are skipped, that entities are neither expanded nor fetched, that errors carry line and
 * column, that nesting is limited, and that an error stays in place once reported.
 */
#include "xml/pull_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::xml {
namespace {

// Events as short strings: S:start Y:self-closing E:end T:text C:cdata R:reference.
std::vector<std::string> events_of(std::string_view text) {
  std::vector<std::string> events;
  // The reader holds a string_view, so the text must outlive it; the events' name and body views
  // point into that text.
  PullReader reader(text);
  for (;;) {
    auto event = reader.next();
    // The first error ends the list with its message, so an error case's last element is the
    // error.
    if (!event) {
      events.push_back("error: " + event.error().to_string());
      return events;
    }
    switch (event->kind) {
      case EventKind::Start:
        // The body is the raw text after the name, attributes included and unparsed, and quotes
        // appear as written.
        events.push_back("S:" + std::string(event->name) + "[" + std::string(event->body) + "]");
        break;
      case EventKind::Empty:
        events.push_back("Y:" + std::string(event->name) + "[" + std::string(event->body) + "]");
        break;
      case EventKind::End:
        events.push_back("E:" + std::string(event->name));
        break;
      case EventKind::Text:
        events.push_back("T:" + std::string(event->body));
        break;
      case EventKind::CData:
        events.push_back("C:" + std::string(event->body));
        break;
      case EventKind::Reference:
        events.push_back("R:" + std::string(event->name));
        break;
      // EndOfInput is not recorded, so a well-formed document's list ends with its last real
      // event.
      case EventKind::EndOfInput:
        return events;
    }
  }
}

struct EventCase {
  std::string name;
  std::string text;
  std::vector<std::string> events;
  friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }
};

class PullReaderEvents : public testing::TestWithParam<EventCase> {};

TEST_P(PullReaderEvents, ReportsTheseEventsInOrder) {
  EXPECT_EQ(events_of(GetParam().text), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullReaderEvents,
    testing::Values(
        EventCase{"TextIsTrimmedAndBlankTextDropped",
                  "<a>\n  hello world \t\r\n</a>  \n",
                  {"S:a[]", "T:hello world", "E:a"}},
        EventCase{"CDataIsWholeAndUntrimmed",
                  "<a> <![CDATA[  x <b> & ]] ]]> </a>",
                  {"S:a[]", "C:  x <b> & ]] ", "E:a"}},
        EventCase{"TextIsSplitAtReferences",
                  "<a>one &amp; two&#38;&#x26;three&undefined;</a>",
                  {"S:a[]", "T:one", "R:amp", "T:two", "R:#38", "R:#x26", "T:three", "R:undefined", "E:a"}},
        EventCase{
            "SelfClosingIsOneEvent", "<a><b x=\"1\"/><c/></a>", {"S:a[]", "Y:b[ x=\"1\"]", "Y:c[]", "E:a"}},
        EventCase{"DeclarationCommentsInstructionsAndDoctypeAreSkipped",
                  "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"<x>\"> <!-- ]> ' -->]>"
                  "<r><!-- <no/> --><?pi <no/>?>t</r>",
                  {"S:r[]", "T:t", "E:r"}},
        EventCase{"GreaterThanInsideAQuotedValueDoesNotEndTheTag",
                  "<a v='1>2' w=\"x>\">t</a>",
                  {"S:a[ v='1>2' w=\"x>\"]", "T:t", "E:a"}},
        EventCase{"PrefixedNamesAreWhole", "<ns:a><ns:b/></ns:a>", {"S:ns:a[]", "Y:ns:b[]", "E:ns:a"}},
        EventCase{"ElementsLeftOpenAtTheEndAreNoError", "<a><b>text", {"S:a[]", "S:b[]", "T:text"}},
        EventCase{"EndTagMayHaveSpaceBeforeItsBracket", "<a></a \n>", {"S:a[]", "E:a"}},
        EventCase{"EntityDeclarationsAreNeverExpanded",
                  "<!DOCTYPE l [<!ENTITY l0 \"ha\"><!ENTITY l1 \"&l0;&l0;&l0;&l0;\">]><r>&l1;</r>",
                  {"S:r[]", "R:l1", "E:r"}},
        EventCase{"ExternalEntitiesAreNeverFetched",
                  "<!DOCTYPE r SYSTEM \"file:///etc/passwd\" [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                  "<r a=\"&x;\">&x;</r>",
                  {"S:r[ a=\"&x;\"]", "R:x", "E:r"}}),
    [](const testing::TestParamInfo<EventCase>& info) { return info.param.name; });

struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class PullReaderErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(PullReaderErrors, FailsWithPositionedMessage) {
  std::vector<std::string> events = events_of(GetParam().text);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "error: " + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullReaderErrors,
    testing::Values(
        ErrorCase{"MismatchedEndTag", "<a>\n  <b></a>",
                  "end tag </a> does not match the open element <b> at line 2 column 6"},
        ErrorCase{"EndTagWithoutOpenElement", "<a/></a>",
                  "end tag </a> without an open element at line 1 column 5"},
        ErrorCase{"TruncatedStartTag", "<a><b x=\"1",
                  "unexpected end of text inside a start tag at line 1 column 11"},
        ErrorCase{"TruncatedEndTag", "<a></a", "unexpected end of text inside an end tag at line 1 column 7"},
        ErrorCase{"TruncatedComment", "<a><!-- x",
                  "unexpected end of text inside a comment at line 1 column 10"},
        ErrorCase{"TruncatedCData", "<a><![CDATA[x]]",
                  "unexpected end of text inside a CDATA section at line 1 column 16"},
        ErrorCase{"TruncatedDeclarationOpener", "<a><![CDA",
                  "unexpected end of text inside markup at line 1 column 10"},
        ErrorCase{"TruncatedInstruction", "<?xml ",
                  "unexpected end of text inside a processing instruction at line 1 column 7"},
        ErrorCase{"TruncatedDoctype", "<!DOCTYPE a [ <!ENTITY x \"]>\"",
                  "unexpected end of text inside a document type declaration at line 1 column 30"},
        ErrorCase{"LoneLessThan", "<a>1 < 2</a>", "expected an element name after \"<\" at line 1 column 6"},
        ErrorCase{"BareAmpersand", "<a>salt & pepper</a>",
                  "malformed reference: an \"&\" must start \"&name;\" or \"&#number;\" at line 1 column 9"},
        ErrorCase{"BadCharacterReference", "<a>&#x;</a>",
                  "malformed reference: an \"&\" must start \"&name;\" or \"&#number;\" at line 1 column 4"},
        ErrorCase{"UnknownDeclaration", "<!ELEMENT a ANY>", "unknown markup declaration at line 1 column 1"},
        ErrorCase{"NulInText", std::string("<a>x\0y</a>", 10),
                  "NUL character is not allowed at line 1 column 5"},
        ErrorCase{"NulInTag", std::string("<a b=\"\0\">", 9),
                  "NUL character is not allowed at line 1 column 7"},
        ErrorCase{"NulAfterLastElement", std::string("<a/>\n\0", 6),
                  "NUL character is not allowed at line 2 column 1"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(PullReader, AcceptsNestingUpToTheLimit) {
  std::string text;
  // Exactly max_depth open tags: one Start event each, with no error even though every element
  // stays open.
  for (std::size_t i = 0; i < PullReader::max_depth; ++i) text += "<a>";
  std::vector<std::string> events = events_of(text);
  EXPECT_EQ(events.size(), PullReader::max_depth);
  EXPECT_EQ(events.back(), "S:a[]");
}

TEST(PullReader, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) text += "<a>";
  std::vector<std::string> events = events_of(text);
  // The limit is 4096 levels. The error points at column 12289, which is 4096 × 3 + 1: the "<" of
  // the 4097th tag. Reading stops there, well before the end of the million tags.
  EXPECT_EQ(events.back(), "error: elements nested deeper than 4096 levels at line 1 column 12289");
}

TEST(PullReader, KeepsReportingTheSameErrorAfterAFailure) {
  PullReader reader("<a></b><c/>");
  ASSERT_TRUE(reader.next());
  // The first next() reads "<a>"; this second call meets the mismatched "</b>".
  auto first = reader.next();
  ASSERT_FALSE(first);
  auto again = reader.next();
  ASSERT_FALSE(again);
  // Once failed, the reader returns the same error on every later call instead of reading on to
  // "<c/>".
  EXPECT_EQ(again.error().to_string(), first.error().to_string());
}

TEST(PullReader, DebugFormQuotesTheMessage) {
  PullReader reader("<a></b>");
  ASSERT_TRUE(reader.next());
  auto error = reader.next();
  ASSERT_FALSE(error);
  // debug() shows the bare message with line and column as separate fields, whereas to_string()
  // appends them as "at line L column C".
  EXPECT_EQ(error.error().debug(),
            "XmlError { message: \"end tag </b> does not match the open element <a>\", line: 1, column: 4 }");
}

}  // namespace
}  // namespace qm::xml
