#include "input/published_lane_check.hpp"

#include <gtest/gtest.h>

#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/validation.hpp"

namespace qm::input {
namespace {

trigger_graph::TriggerGraph graph_with_edge_to(std::string_view target) {
  auto graph = trigger_graph::read_trigger_graph(
      R"({"schemaVersion":1,"graphId":"g","name":"Show","nodes":[)"
      R"({"nodeType":"trigger","id":"t","kind":"button","source_id":"b"},)"
      R"({"nodeType":"action","id":"a","kind":"setVisibility","target_object_id":"lamp","target":"Master",)"
      R"("states":{},"transitions":{},"properties":{"visible":true},"priority":0,"enabled":true}],)"
      R"("edges":[{"id":"e","fromNodeId":"t","toNodeId":")" +
      std::string(target) + R"(","order":0}]})");
  EXPECT_TRUE(graph) << graph.error().display();
  return graph ? std::move(*graph) : trigger_graph::TriggerGraph{};
}

constexpr std::string_view kKind = "QuillmereTriggerGraphState";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(PublishedLaneCheck, GivesEachDocumentItsOwnVerdict) {
  const auto valid = graph_with_edge_to("a");
  const auto broken = graph_with_edge_to("gone");
  ASSERT_FALSE(trigger_graph::validate_trigger_graph(broken).empty());

  struct Step {
    std::uint64_t revision;
    std::string digest;
    const trigger_graph::TriggerGraph* graph;
    bool valid;
  };
  const std::vector<Step> steps = {
      {1, kDigestA, &valid, true},   {1, kDigestA, &valid, true},  // the verdict kept
      {2, kDigestB, &broken, false},                               // another document is validated afresh
      {1, kDigestA, &valid, true},  // and back: nothing of the broken one stays
      {2, "", &broken, false},      // without a digest: validated every time
      {2, "", &valid, true},
  };
  PublishedLaneCheck check;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const auto issues = check.check(kKind, step.revision, step.digest, *step.graph)->issues;
    EXPECT_EQ(issues.empty(), step.valid) << "step " << i;
    EXPECT_EQ(issues, trigger_graph::validate_trigger_graph(*step.graph)) << "step " << i;
  }
}

// A press reads the graph through the kept index by position: an index kept for another document
// would point at the wrong nodes.
TEST(PublishedLaneCheck, KeepsTheIndexOfTheDocumentItNames) {
  const auto ordered = graph_with_edge_to("a");
  trigger_graph::TriggerGraph reversed = ordered.clone();
  std::swap(reversed.nodes[0], reversed.nodes[1]);
  PublishedLaneCheck check;
  const auto first = check.check(kKind, 1, kDigestA, ordered);
  EXPECT_EQ(first->index.first_node("t"), 0u);
  EXPECT_EQ(check.check(kKind, 1, kDigestA, ordered.clone()), first);  // a copy of the same document
  const auto second = check.check(kKind, 2, kDigestB, reversed);
  EXPECT_EQ(second->index.first_node("t"), 1u);
  EXPECT_EQ(second->index.triggers_of_source("b").size(), 1u);
  EXPECT_EQ(second->index.edges_leaving("t").size(), 1u);
}

}  // namespace
}  // namespace qm::input
