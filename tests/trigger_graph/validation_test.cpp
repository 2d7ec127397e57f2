/*
 * Tests the trigger-graph validator by writing graphs as JSON text, reading them with
 * read_trigger_graph and comparing the debug form of validate_trigger_graph's findings with
 * expected strings. The helpers trigger, action, edge and join build the node and edge JSON, and
 * graph wraps them in a document with a schema version. Case tables fix the order of findings, the
 * checks on setTransform properties and the accepted kinds. A randomized test builds GraphNode and
 * GraphEdge values directly and checks the validator's cycle finding against an independent
 * elimination check. A 100,000-node chain checks that long paths are handled.
 */
#include "trigger_graph/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qm::trigger_graph {
namespace {

// Builds a trigger node's JSON. The id and kind are spliced in without escaping, so a backslash
// sequence in them is read as a JSON escape.
std::string trigger(const std::string& id, const std::string& kind = "button") {
  return R"({"nodeType":"trigger","id":")" + id + R"(","kind":")" + kind + R"("})";
}

// The target is spliced into a JSON string, so "\\t" arrives as a tab. The properties are inserted
// raw and must already be JSON text such as "null", "{}" or an object.
std::string action(const std::string& id, const std::string& kind = "setVisibility",
                   const std::string& target = "o", const std::string& properties = "null") {
  return R"({"nodeType":"action","id":")" + id + R"(","kind":")" + kind + R"(","target_object_id":")" +
         target + R"(","target":"All","states":{},"transitions":{},"properties":)" + properties +
         R"(,"priority":0,"enabled":true})";
}

// Every edge built here gets order 0, so order plays no part in these cases.
std::string edge(const std::string& id, const std::string& from, const std::string& to) {
  return R"({"id":")" + id + R"(","fromNodeId":")" + from + R"(","toNodeId":")" + to + R"(","order":0})";
}

// Joins with commas and no brackets, so an empty list yields "" and the document gets "nodes":[].
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out;
}

// EXPECT_TRUE records a read failure but lets the test continue. The empty TriggerGraph returned
// then makes that case compare the findings of an empty graph.
TriggerGraph graph(const std::vector<std::string>& nodes, const std::vector<std::string>& edges,
                   int version = 1) {
  auto read = read_trigger_graph(R"({"schemaVersion":)" + std::to_string(version) +
                                 R"(,"graphId":"g","name":"n","nodes":[)" + join(nodes) + R"(],"edges":[)" +
                                 join(edges) + "]}");
  EXPECT_TRUE(read) << read.error().display();
  return read ? std::move(*read) : TriggerGraph{};
}

// Findings are compared as one string, so both their content and their order must match.
std::string findings(const TriggerGraph& g) { return issues_debug_form(validate_trigger_graph(g)); }

struct Case {
  const char* name;
  TriggerGraph graph;
  std::string expected;
};

// These reason texts must match the validator's byte for byte, because malformed builds the
// expected debug form from them.
const char* const kPosition = R"(setTransform requires positionMeters [x,y,z])";
const char* const kRotation = R"(setTransform requires rotationQuaternionXyzw [x,y,z,w])";
const char* const kScale = R"(setTransform requires numeric uniformScale)";
const char* const kSpace = R"(setTransform requires coordinateSpace room-frame)";

std::string malformed(const std::string& id, const char* reason) {
  return TriggerGraphIssue::malformed_action(id, reason).debug_form();
}

TEST(TriggerGraphValidationTest, ReportsStructuralFindingsInTheirOrder) {
  // The cases fix this order. Node checks come first, one node at a time: unsupported kind,
  // missing target, setTransform reasons and duplicate node. Edge checks follow, one edge at a
  // time: duplicate edge, missing reference and unsupported edge. Orphans come next, sorted by
  // byte order, and Cycle is last. An unsupported version is reported alone. Where node ids
  // repeat, edges attach to the later node. An edge with a missing end connects nothing, while an
  // unsupported edge still connects its ends.
  const std::vector<Case> cases = {
      {"unsupported version alone",
       graph({action("a", "nope", " "), trigger("a", "wave")}, {edge("e", "x", "y")}, 2),
       "[UnsupportedVersion(2)]"},
      {"empty graph is valid", graph({}, {}), "[]"},
      {"connected trigger and action are valid", graph({trigger("t"), action("a")}, {edge("e", "t", "a")}),
       "[]"},
      {"single trigger is an orphan", graph({trigger("t")}, {}), R"([Orphan("t")])"},
      {"duplicate node: both kinds tested, later node used by edges",
       graph({trigger("t"), trigger("x", "wave"), action("x", "zap")}, {edge("e", "t", "x")}),
       R"([UnsupportedKind("wave"), DuplicateNode("x"), UnsupportedKind("zap")])"},
      {"duplicate unconnected id is one orphan", graph({trigger("x"), trigger("x")}, {}),
       R"([DuplicateNode("x"), Orphan("x")])"},
      {"dangling edge connects nothing", graph({trigger("t")}, {edge("e", "t", "nowhere")}),
       R"([MissingReference("e"), Orphan("t")])"},
      {"dangling source", graph({action("a")}, {edge("e", "nowhere", "a")}),
       R"([MissingReference("e"), Orphan("a")])"},
      {"action to trigger connects both", graph({trigger("t"), action("a")}, {edge("e", "a", "t")}),
       R"([UnsupportedEdge("e")])"},
      {"trigger to trigger", graph({trigger("t"), trigger("u")}, {edge("e", "t", "u")}),
       R"([UnsupportedEdge("e")])"},
      {"self edge on a trigger", graph({trigger("t")}, {edge("e", "t", "t")}),
       R"([UnsupportedEdge("e"), Cycle])"},
      {"edge back from the action",
       graph({trigger("t"), action("a")}, {edge("e1", "t", "a"), edge("e2", "a", "t")}),
       R"([UnsupportedEdge("e2"), Cycle])"},
      {"shared action is no cycle",
       graph({trigger("t1"), trigger("t2"), action("a")}, {edge("e1", "t1", "a"), edge("e2", "t2", "a")}),
       "[]"},
      {"duplicate edge is still examined",
       graph({trigger("t"), action("a")}, {edge("e", "t", "a"), edge("e", "a", "t")}),
       R"([DuplicateEdge("e"), UnsupportedEdge("e"), Cycle])"},
      {"kinds are matched exactly",
       graph({trigger("t", "ButtonPress"), action("a1", "SetTransform", "o", "{}"), action("a2", "button")},
             {edge("e1", "t", "a1"), edge("e2", "t", "a2")}),
       R"([UnsupportedKind("ButtonPress"), UnsupportedKind("SetTransform"), UnsupportedKind("button")])"},
      {"kinds in both lists", graph({trigger("t", "delay"), action("a", "custom")}, {edge("e", "t", "a")}),
       "[]"},
      {"blank targets",
       graph({trigger("t"), action("a1", "setScale", "  \\t "), action("a2", "setScale", "\u3000"),
              action("a3", "setScale", "")},
             {edge("e1", "t", "a1"), edge("e2", "t", "a2"), edge("e3", "t", "a3")}),
       R"([MissingTarget("a1"), MissingTarget("a2"), MissingTarget("a3")])"},
      {"orphans in byte order",
       graph({trigger("b"), trigger("\u00e9"), trigger("B"), trigger("a"), trigger("ab")}, {}),
       "[Orphan(\"B\"), Orphan(\"a\"), Orphan(\"ab\"), Orphan(\"b\"), Orphan(\"\xC3\xA9\")]"},
      {"defects everywhere",
       graph({trigger("t1", "wave"), action("a1", "setTransform", " ", "{}"), trigger("t1"), trigger("o")},
             {edge("e1", "t1", "a1"), edge("e1", "t1", "zz"), edge("e2", "a1", "t1")}),
       "[" + std::string(R"(UnsupportedKind("wave"), MissingTarget("a1"), )") + malformed("a1", kPosition) +
           ", " + malformed("a1", kRotation) + ", " + malformed("a1", kScale) + ", " +
           malformed("a1", kSpace) + ", " +
           R"(DuplicateNode("t1"), DuplicateEdge("e1"), MissingReference("e1"), UnsupportedEdge("e2"), Orphan("o"), Cycle])"},
  };
  // SCOPED_TRACE adds the case name to any failure message, since all cases share one EXPECT_EQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findings(c.graph), c.expected);
  }
}

// The transform members can sit directly in properties or under "transform", and coordinateSpace
// can sit directly in properties or under "frame". A "frame" member is used in place of properties
// even when it is empty. Reasons are expected in the order position, rotation, scale, space.
TEST(TriggerGraphValidationTest, ChecksTheTransformOfSetTransformActions) {
  struct TransformCase {
    const char* name;
    std::string properties;
    std::vector<const char*> reasons;
  };
  // A valid set of the three transform members, reused inside the different wrappers below.
  const std::string transform =
      R"("positionMeters":[0,1,2],"rotationQuaternionXyzw":[0,0,0,1],"uniformScale":1)";
  // "scale" counts only when uniformScale is absent. A non-numeric uniformScale fails even beside
  // a numeric scale, and "Room-Frame" fails because the space is matched case-sensitively.
  const std::vector<TransformCase> cases = {
      {"empty object", "{}", {kPosition, kRotation, kScale, kSpace}},
      {"null", "null", {kPosition, kRotation, kScale, kSpace}},
      {"nested transform and frame",
       R"({"transform":{)" + transform + R"(},"frame":{"coordinateSpace":"room-frame"}})",
       {}},
      {"members directly in properties", "{" + transform + R"(,"coordinateSpace":"room-frame"})", {}},
      {"coordinate space inside the transform only",
       R"({"transform":{)" + transform + R"(,"coordinateSpace":"room-frame"}})",
       {kSpace}},
      {"frame member replaces properties as frame",
       "{" + transform + R"(,"coordinateSpace":"room-frame","frame":{}})",
       {kSpace}},
      {"scale without uniformScale",
       R"({"positionMeters":[0,1,2],"rotationQuaternionXyzw":[0,0,0,1],"scale":2,"coordinateSpace":"room-frame"})",
       {}},
      {"non-numeric uniformScale beside numeric scale",
       R"({"positionMeters":[0,1,2],"rotationQuaternionXyzw":[0,0,0,1],"uniformScale":"1","scale":2,"coordinateSpace":"room-frame"})",
       {kScale}},
      {"capitalised coordinate space", "{" + transform + R"(,"coordinateSpace":"Room-Frame"})", {kSpace}},
      {"floating point values",
       R"({"positionMeters":[0.5,-1e3,2.25],"rotationQuaternionXyzw":[0.0,0,0,1.0],"uniformScale":0.5,"coordinateSpace":"room-frame"})",
       {}},
      {"position with four elements",
       R"({"positionMeters":[0,1,2,3],"rotationQuaternionXyzw":[0,0,0,1],"uniformScale":1,"coordinateSpace":"room-frame"})",
       {kPosition}},
      {"position with a text element",
       R"({"positionMeters":[0,"1",2],"rotationQuaternionXyzw":[0,0,0],"uniformScale":1,"coordinateSpace":"room-frame"})",
       {kPosition, kRotation}},
      {"transform given as text",
       R"({"transform":"up","coordinateSpace":"room-frame"})",
       {kPosition, kRotation, kScale}},
      {"properties given as array", "[1,2,3]", {kPosition, kRotation, kScale, kSpace}},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    // Builds the expected findings in the same ", "-joined, bracketed form as issues_debug_form.
    // An empty reason list gives "[]".
    for (const char* reason : c.reasons) expected.push_back(malformed("a", reason));
    std::string expected_text = "[";
    for (std::size_t i = 0; i < expected.size(); ++i) expected_text += (i > 0 ? ", " : "") + expected[i];
    expected_text += "]";
    // The action has target "o" and an edge from a button trigger, so only setTransform reasons
    // can appear.
    EXPECT_EQ(findings(graph({trigger("t"), action("a", "setTransform", "o", c.properties)},
                             {edge("e", "t", "a")})),
              expected_text);
  }
}

TEST(TriggerGraphValidationTest, AcceptsEveryListedKindOnItsOwnSide) {
  // Pins the list sizes, so adding or removing a kind means updating these counts.
  EXPECT_EQ(kTriggerKinds.size(), 24u);
  EXPECT_EQ(kActionKinds.size(), 25u);
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  for (std::string_view kind : kTriggerKinds)
    nodes.push_back(trigger("t." + std::string(kind), std::string(kind)));
  // Every action gets valid transform properties, so setTransform passes. The other kinds must
  // accept these properties, since the whole graph is expected to have no findings.
  for (std::string_view kind : kActionKinds) {
    const std::string id = "a." + std::string(kind);
    nodes.push_back(action(id, std::string(kind), "o",
                           R"({"positionMeters":[0,0,0],"rotationQuaternionXyzw":[0,0,0,1],"uniformScale":1,)"
                           R"("coordinateSpace":"room-frame"})"));
    // Every action is fed from t.button, so "button" must be a trigger kind for these ids to
    // resolve.
    edges.push_back(edge("e." + std::string(kind), "t.button", id));
  }
  // Every trigger feeds a.custom, which needs "custom" in kActionKinds. With these edges no node
  // is left an orphan.
  for (std::string_view kind : kTriggerKinds)
    edges.push_back(edge("f." + std::string(kind), "t." + std::string(kind), "a.custom"));
  EXPECT_EQ(findings(graph(nodes, edges)), "[]");
  // Spellings that are easy to get wrong.
  for (const char* kind :
       {"transformThreshold", "headsetProximity", "httpEvent", "customEvent", "sceneLoaded"}) {
    EXPECT_NE(std::find(kTriggerKinds.begin(), kTriggerKinds.end(), kind), kTriggerKinds.end()) << kind;
  }
  for (const char* kind :
       {"sendDireridavEvent", "sendHttpEvent", "httpRequest", "activateScene", "setGrabbable"}) {
    EXPECT_NE(std::find(kActionKinds.begin(), kActionKinds.end(), kind), kActionKinds.end()) << kind;
  }
}

// Whether the edges whose two ends exist contain a directed cycle, found another way: by
// repeatedly removing nodes that no remaining edge enters (a cycle is what cannot be removed).
bool has_cycle_by_elimination(const TriggerGraph& g) {
  // The map collapses repeated node ids into one entry, so duplicates count as a single node here,
  // as in the validator.
  std::map<std::string, std::size_t> incoming;
  for (const GraphNode& node : g.nodes) incoming[node.id()] = 0;
  std::multimap<std::string, std::string> usable;
  for (const GraphEdge& e : g.edges) {
    // Edges with an unknown end are dropped, matching the rule that a dangling edge connects
    // nothing.
    if (!incoming.contains(e.from_node_id) || !incoming.contains(e.to_node_id)) continue;
    // The multimap keeps parallel edges, and each one is counted in incoming, so the decrements
    // below balance.
    usable.emplace(e.from_node_id, e.to_node_id);
    ++incoming[e.to_node_id];
  }
  std::vector<std::string> free;
  for (const auto& [id, count] : incoming) {
    if (count == 0) free.push_back(id);
  }
  std::size_t removed = 0;
  // Kahn-style removal. For a->b and b->a both counts start at 1, nothing is free, removed stays 0
  // and 0 != 2 reports a cycle. A self edge a->a likewise keeps a from ever being freed.
  while (!free.empty()) {
    const std::string id = free.back();
    free.pop_back();
    ++removed;
    auto [begin, end] = usable.equal_range(id);
    for (auto it = begin; it != end; ++it) {
      if (--incoming[it->second] == 0) free.push_back(it->second);
    }
  }
  // Nodes never removed lie on a cycle or downstream of one.
  return removed != incoming.size();
}

TEST(TriggerGraphValidationTest, ReportsOneCycleExactlyWhenTheUsableEdgesHoldOne) {
  // A fixed seed keeps the 2000 rounds reproducible.
  std::mt19937 random(7);
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f"};
  std::size_t with_cycle = 0;
  for (int round = 0; round < 2000; ++round) {
    TriggerGraph g;
    // Between 1 and 6 nodes per round. Ids are drawn with replacement, so duplicate ids of either
    // node type occur.
    const std::size_t nodes = 1 + random() % ids.size();
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::string& id = ids[random() % ids.size()];  // repeats included
      if (random() % 2 == 0) {
        g.nodes.emplace_back(GraphNode::Trigger{id, "button", std::nullopt, json::Value()});
      } else {
        g.nodes.emplace_back(
            GraphNode::Action{id, "setVisibility", "o", "All", {}, {}, {}, 0, std::nullopt, true});
      }
    }
    // Between 0 and 8 edges. Edge ids count down from eN to e1.
    for (std::size_t i = random() % 9; i > 0; --i) {
      // One end in seven names no node: such an edge must not take part.
      auto end = [&] { return random() % 7 == 0 ? std::string("zz") : ids[random() % ids.size()]; };
      g.edges.push_back(GraphEdge{"e" + std::to_string(i), end(), end(), 0});
    }
    const auto issues = validate_trigger_graph(g);
    // The validator must report exactly one Cycle when any cycle exists and none otherwise,
    // however many cycles there are.
    const auto cycles = std::count(issues.begin(), issues.end(), TriggerGraphIssue::cycle());
    const bool expected = has_cycle_by_elimination(g);
    with_cycle += expected ? 1 : 0;
    // ASSERT stops at the first mismatch and prints the compact form of the graph for
    // reproduction.
    ASSERT_EQ(cycles, expected ? 1 : 0) << trigger_graph_compact(g);
    if (expected) {
      // When present, Cycle must be the last finding.
      EXPECT_EQ(issues.back(), TriggerGraphIssue::cycle());
    }
  }
  // The rounds hold both answers often enough to mean something.
  EXPECT_GT(with_cycle, 200u);
  EXPECT_LT(with_cycle, 1800u);
}

// Ids padded so that byte order follows the chain and the search walks it end to end.
std::string chain_id(std::size_t i) {
  // "n" plus six digits plus the terminator fits in 16 bytes. Ids up to 99,999 keep six digits, so
  // byte order equals numeric order.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "n%06zu", i);
  return buffer;
}

TEST(TriggerGraphValidationTest, LongChainsDoNotExhaustTheStack) {
  constexpr std::size_t kNodes = 100'000;
  TriggerGraph chain;
  // Even positions are triggers and odd positions are actions, starting with the trigger n000000.
  for (std::size_t i = 0; i < kNodes; ++i) {
    if (i % 2 == 0) {
      chain.nodes.emplace_back(GraphNode::Trigger{chain_id(i), "button", std::nullopt, json::Value()});
    } else {
      chain.nodes.emplace_back(
          GraphNode::Action{chain_id(i), "setVisibility", "o", "All", {}, {}, {}, 0, std::nullopt, true});
    }
  }
  // Edges run i to i+1. An even i gives trigger-to-action, which is supported. An odd i gives
  // action-to-trigger, which is unsupported.
  for (std::size_t i = 0; i + 1 < kNodes; ++i) {
    chain.edges.push_back(
        GraphEdge{"e" + chain_id(i), chain_id(i), chain_id(i + 1), static_cast<std::int64_t>(i)});
  }
  auto open = validate_trigger_graph(chain);
  // Every action-to-trigger link is unsupported; nothing else is wrong.
  EXPECT_EQ(open.size(), kNodes / 2 - 1);
  EXPECT_TRUE(std::all_of(open.begin(), open.end(), [](const auto& issue) {
    return issue.kind == TriggerGraphIssue::Kind::UnsupportedEdge;
  }));

  // The back edge runs from the last node, an action, to the first, a trigger. It adds one more
  // unsupported edge and closes the whole chain into one cycle.
  chain.edges.push_back(GraphEdge{"back", chain_id(kNodes - 1), chain_id(0), 0});
  auto closed = validate_trigger_graph(chain);
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back(), TriggerGraphIssue::cycle());
  // A single cycle spanning 100,000 nodes must still yield exactly one Cycle finding.
  EXPECT_EQ(std::count(closed.begin(), closed.end(), TriggerGraphIssue::cycle()), 1);
}

}  // namespace
}  // namespace qm::trigger_graph
