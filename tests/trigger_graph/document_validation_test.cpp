/*
 * Checks how trigger-graph document validation reports findings across a document's two lanes. The
 * lane helper turns JSON node and edge fragments into revisions. An empty document and two clean
 * lanes must pass. When the lanes have findings, the error must hold only the first faulty lane's
 * findings.
 */
#include "trigger_graph/document_validation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::trigger_graph {
namespace {

// Splices the fragments into a full graph document, with schemaVersion defaulting to 1.
TriggerGraphRevision lane(const std::string& nodes, const std::string& edges, int version = 1) {
  auto graph =
      read_trigger_graph(R"({"schemaVersion":)" + std::to_string(version) +
                         R"(,"graphId":"g","name":"n","nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}");
  // A parse failure fails the test but still returns an empty graph, so later checks keep running.
  EXPECT_TRUE(graph) << graph.error().display();
  return TriggerGraphRevision{1, text::UtcTime{}, graph ? std::move(*graph) : TriggerGraph{}};
}

const std::string kTrigger = R"({"nodeType":"trigger","id":"t","kind":"button"})";
const std::string kAction =
    R"({"nodeType":"action","id":"a","kind":"setScale","target_object_id":"o","target":"All","states":{},)"
    R"("transitions":{},"priority":0,"enabled":true})";
const std::string kEdge = R"({"id":"e","fromNodeId":"t","toNodeId":"a","order":0})";

TEST(TriggerGraphDocumentValidationTest, ReportsOnlyTheFirstLaneWithFindings) {
  const TriggerGraphRevision clean = lane(kTrigger + "," + kAction, kEdge);
  // A trigger with no edges is expected to produce Orphan("t").
  const TriggerGraphRevision orphan = lane(kTrigger, "");
  // An empty graph at schemaVersion 2 is expected to produce UnsupportedVersion(2).
  const TriggerGraphRevision old_version = lane("", "", 2);

  EXPECT_TRUE(validate_trigger_graph_document(TriggerGraphDocument{}));
  EXPECT_TRUE(validate_trigger_graph_document(TriggerGraphDocument{clean, clean}));

  // Both lanes are faulty, but only the first lane's Orphan finding appears; the second lane's
  // version finding is not reported.
  auto both_bad = validate_trigger_graph_document(TriggerGraphDocument{orphan, old_version});
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().display(), R"(trigger graph validation failed: [Orphan("t")])");

  // With the first lane clean, the second lane's findings are reported, and the error carries no
  // source.
  auto published_bad = validate_trigger_graph_document(TriggerGraphDocument{clean, old_version});
  ASSERT_FALSE(published_bad);
  EXPECT_EQ(published_bad.error().debug_form(), "Validation([UnsupportedVersion(2)])");
  EXPECT_EQ(published_bad.error().source(), std::nullopt);

  // An absent first lane counts as clean, so the second lane's finding surfaces.
  auto only_published = validate_trigger_graph_document(TriggerGraphDocument{std::nullopt, orphan});
  ASSERT_FALSE(only_published);
  EXPECT_EQ(only_published.error().debug_form(), R"(Validation([Orphan("t")]))");
}

}  // namespace
}  // namespace qm::trigger_graph
