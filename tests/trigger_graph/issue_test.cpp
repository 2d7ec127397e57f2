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

TEST(TriggerGraphIssueTest, DebugFormEscapesTheQuotedText) {
  EXPECT_EQ(TriggerGraphIssue::duplicate_node("a\"b").debug_form(), R"(DuplicateNode("a\"b"))");
  // The strict form: a zero-width joiner in an id must show, not vanish.
  EXPECT_EQ(TriggerGraphIssue::duplicate_node("a\xE2\x80\x8D"
                                              "b")
                .debug_form(),
            R"(DuplicateNode("a\u{200d}b"))");
}

}  // namespace
}  // namespace qm::trigger_graph
