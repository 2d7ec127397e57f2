#include "trigger_graph/issue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::trigger_graph {
namespace {

TEST(TriggerGraphIssueTest, DebugFormOfEachVariant) {
  using I = TriggerGraphIssue;
  const std::vector<std::pair<I, std::string>> cases = {
      {I::unsupported_version(2), "UnsupportedVersion(2)"},
      {I::duplicate_node("trigger.a"), R"(DuplicateNode("trigger.a"))"},
      {I::duplicate_edge("edge.a"), R"(DuplicateEdge("edge.a"))"},
      {I::missing_reference("edge.a"), R"(MissingReference("edge.a"))"},
      {I::unsupported_edge("edge.a"), R"(UnsupportedEdge("edge.a"))"},
      {I::unsupported_kind("wave"), R"(UnsupportedKind("wave"))"},
      {I::missing_target("action.a"), R"(MissingTarget("action.a"))"},
      {I::malformed_action("action.a", "setTransform requires numeric uniformScale"),
       R"(MalformedAction { id: "action.a", reason: "setTransform requires numeric uniformScale" })"},
      {I::orphan("action.b"), R"(Orphan("action.b"))"},
      {I::cycle(), "Cycle"},
  };
  for (const auto& [issue, expected] : cases) EXPECT_EQ(issue.debug_form(), expected);
}

TEST(TriggerGraphIssueTest, ListFormJoinsWithCommaAndBlank) {
  EXPECT_EQ(issues_debug_form({}), "[]");
  EXPECT_EQ(issues_debug_form({TriggerGraphIssue::missing_target("action.a"), TriggerGraphIssue::cycle()}),
            R"([MissingTarget("action.a"), Cycle])");
  EXPECT_EQ(
      issues_debug_form({TriggerGraphIssue::malformed_action(
          "action.a", "setTransform requires coordinateSpace room-frame")}),
      R"([MalformedAction { id: "action.a", reason: "setTransform requires coordinateSpace room-frame" }])");
}

TEST(TriggerGraphIssueTest, QuotesTextsSoInvisibleCharactersShow) {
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
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(debug_quoted(input), expected);
  EXPECT_EQ(TriggerGraphIssue::duplicate_node("a\"b").debug_form(), R"(DuplicateNode("a\"b"))");
}

}  // namespace
}  // namespace qm::trigger_graph
