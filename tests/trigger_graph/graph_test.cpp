/*
 * Checks reading and writing of TriggerGraph, GraphEdge and the state document built on them.
 * Fixed cases pin the compact and pretty texts, exact errors with positions, the nesting limit
 * inside free-form values and the paths named in request-body errors. GraphGenerator draws random
 * graphs and lanes from a seeded mt19937. The round-trip tests then require that compact and
 * pretty texts read back to equal records, that rewriting gives the same compact text, and that
 * the checksum is the SHA-256 of that text.
 */
#include "trigger_graph/graph.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "text/sha256.hpp"
#include "trigger_graph/graph_document.hpp"

namespace qm::trigger_graph {
namespace {

// Returns the compact rewrite, or "error: " and the display text, so success and failure compare
// as one string.
std::string read_and_write(const std::string& text) {
  auto graph = read_trigger_graph(text);
  if (!graph) return "error: " + graph.error().display();
  return trigger_graph_compact(*graph);
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

const std::string kEmpty = R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":[]})";

TEST(TriggerGraphTest, WritesTheCompactFormOfOneTriggerOneActionAndOneEdge) {
  // Already in written form, so reading and writing must reproduce it byte for byte.
  const std::string text =
      R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t","kind":"buttonPress",)"
      R"("source_id":null,"config":null},{"nodeType":"action","id":"a","kind":"setVisibility","target_object_id":"o",)"
      R"("target":"All","states":{},"transitions":{},"properties":null,"priority":0,"conflict_group":null,"enabled":true}],)"
      R"("edges":[{"id":"e","fromNodeId":"t","toNodeId":"a","order":0}]})";
  EXPECT_EQ(read_and_write(text), text);
  EXPECT_EQ(read_and_write(kEmpty), kEmpty);
}

TEST(TriggerGraphTest, ReadsWhatTheRecordsAllowAndDropsUnknownMembers) {
  // Unknown members are skipped at every level, including ones holding nested arrays and objects.
  // schemaVersion takes the whole u32 range, 0 included, without a reading error. A graph may also
  // be an array of its five values in declared order, with each edge an array of four.
  const std::vector<Case> cases = {
      {"unknown members at every level",
       R"({"note":1,"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":[{"label":[1,{"x":2}],"id":"e",)"
       R"("fromNodeId":"a","toNodeId":"b","order":-5}],"extra":{"deep":[[]]}})",
       R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":[{"id":"e","fromNodeId":"a","toNodeId":"b","order":-5}]})"},
      {"largest schema version",
       R"({"schemaVersion":4294967295,"graphId":"","name":"","nodes":[],"edges":[]})",
       R"({"schemaVersion":4294967295,"graphId":"","name":"","nodes":[],"edges":[]})"},
      {"schema version 0 is left to validation",
       R"({"schemaVersion":0,"graphId":"g","name":"n","nodes":[],"edges":[]})",
       R"({"schemaVersion":0,"graphId":"g","name":"n","nodes":[],"edges":[]})"},
      {"white space and member order do not matter",
       "{ \"edges\" : [ ] ,\n \"nodes\" : [ ] , \"name\" : \"n\" , \"graphId\" : \"g\" , \"schemaVersion\" : "
       "1 }",
       kEmpty},
      {"array form of the graph and of an edge", R"([1,"g","n",[],[["e","a","b",9223372036854775807]]])",
       R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":[{"id":"e","fromNodeId":"a","toNodeId":"b","order":9223372036854775807}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_and_write(c.input), c.expected);
  }
}

TEST(TriggerGraphTest, RefusesBadGraphsWithExactMessagesAndPositions) {
  // Edge cases share this prefix, so only the edge text differs.
  const std::string edge_head = R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":[)";
  // Columns mark where reading stopped: the end of a mistyped value, the closing brace of an
  // object missing a member, or the closing quote of a repeated key. A number past every 64-bit
  // integer reads as a float, so 99999999999999999999 is refused as 100000000000000000000.0. 1e0
  // counts as floating point although it is whole. Unknown members are skipped but must still
  // parse, so [1,} fails at its brace, column 12.
  const std::vector<Case> cases = {
      {"edges not an array", R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":{}})",
       "invalid type: map, expected a sequence at line 1 column 64"},
      {"nodes not an array", R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":null,"edges":[]})",
       "invalid type: null, expected a sequence at line 1 column 56"},
      {"key with a capital is foreign",
       R"({"schemaVersion":1,"GraphId":"g","name":"n","nodes":[],"edges":[]})",
       "missing field `graphId` at line 1 column 66"},
      {"first missing member in declared order", R"({"edges":[],"name":"n"})",
       "missing field `schemaVersion` at line 1 column 23"},
      {"nodes twice", R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"nodes":[],"edges":[]})",
       "duplicate field `nodes` at line 1 column 62"},
      {"edge order twice", edge_head + R"({"order":1,"id":"e","fromNodeId":"a","toNodeId":"b","order":2}]})",
       "duplicate field `order` at line 1 column 123"},
      {"edge order beyond i64",
       edge_head + R"({"id":"e","fromNodeId":"a","toNodeId":"b","order":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 133"},
      {"edge order beyond every 64-bit integer is a float",
       edge_head + R"({"id":"e","fromNodeId":"a","toNodeId":"b","order":99999999999999999999}]})",
       "invalid type: floating point `100000000000000000000.0`, expected i64 at line 1 column 134"},
      {"edge order with a fraction",
       edge_head + R"({"id":"e","fromNodeId":"a","toNodeId":"b","order":1.0}]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 117"},
      {"edge order with an exponent",
       edge_head + R"({"id":"e","fromNodeId":"a","toNodeId":"b","order":1e0}]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 117"},
      {"edge missing toNodeId", edge_head + R"({"id":"e","fromNodeId":"a","order":0}]})",
       "missing field `toNodeId` at line 1 column 101"},
      {"edge array too short", edge_head + R"(["e","a"]]})",
       "invalid length 2, expected struct GraphEdge with 4 elements at line 1 column 73"},
      {"graph array too short", R"([1,"g","n",[]])",
       "invalid length 4, expected struct TriggerGraph with 5 elements at line 1 column 14"},
      {"schema version beyond u32",
       R"({"schemaVersion":4294967296,"graphId":"g","name":"n","nodes":[],"edges":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"negative schema version", R"({"schemaVersion":-1,"graphId":"g","name":"n","nodes":[],"edges":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"graph not an object", R"("graph")",
       "invalid type: string \"graph\", expected struct TriggerGraph at line 1 column 7"},
      {"a bad node fails the graph",
       R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t"}],"edges":[]})",
       "missing field `kind` at line 1 column 84"},
      {"unknown member must still be well-formed", R"({"note":[1,}],"schemaVersion":1})",
       "expected value at line 1 column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_and_write(c.input), "error: " + c.expected);
  }
}

// Members in declared order with a value of their type; all are required.
using Members = std::vector<std::pair<std::string, std::string>>;

const Members kGraphMembers = {
    {"schemaVersion", "1"}, {"graphId", R"("g")"}, {"name", R"("n")"}, {"nodes", "[]"}, {"edges", "[]"}};
const Members kEdgeMembers = {
    {"id", R"("e")"}, {"fromNodeId", R"("t")"}, {"toNodeId", R"("a")"}, {"order", "0"}};

// Writes a compact object with no blanks, so columns match character positions.
std::string object_text(const Members& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += (i > 0 ? ",\"" : "\"") + members[i].first + "\":" + members[i].second;
  }
  return out + "}";
}

// Returns "read" on success, so an unexpected success shows up as a mismatch in the message.
template <class Record>
std::string read_error(const std::string& text) {
  auto read = json::from_text<Record>(text);
  return read ? std::string("read") : read.error().display();
}

// Each required member left out together with every later one: the first in declared order is
// named, where the object ends. A member given twice fails where its second key was read.
template <class Record>
void expect_missing_and_duplicate_members(const Members& members) {
  for (std::size_t missing = 0; missing < members.size(); ++missing) {
    // Only the members before missing are given. For an edge with missing = 2 the text is
    // {"id":"e","fromNodeId":"t"}, and the error names toNodeId at column 27, the text length.
    const std::string text = object_text(Members(members.begin(), members.begin() + missing));
    SCOPED_TRACE(text);
    EXPECT_EQ(read_error<Record>(text), "missing field `" + members[missing].first + "` at line 1 column " +
                                            std::to_string(text.size()));
  }
  for (const auto& twice : members) {
    Members given = members;
    // The repeat goes after every member, so the record is otherwise complete and the duplicate is
    // its only fault.
    given.push_back(twice);
    const std::string text = object_text(given);
    SCOPED_TRACE(text);
    // rfind gives the last key's opening quote as a 0-based index; adding the key length plus 2
    // gives the 1-based column of its closing quote.
    const std::size_t second_key_end = text.rfind("\"" + twice.first + "\"") + twice.first.size() + 2;
    EXPECT_EQ(read_error<Record>(text),
              "duplicate field `" + twice.first + "` at line 1 column " + std::to_string(second_key_end));
  }
}

TEST(TriggerGraphTest, NamesTheFirstMissingAndAnyRepeatedGraphMember) {
  expect_missing_and_duplicate_members<TriggerGraph>(kGraphMembers);
}

TEST(TriggerGraphTest, NamesTheFirstMissingAndAnyRepeatedEdgeMember) {
  expect_missing_and_duplicate_members<GraphEdge>(kEdgeMembers);
  // Surplus values of the array forms are refused.
  EXPECT_EQ(read_error<GraphEdge>(R"(["e","t","a",0,1])"), "trailing characters at line 1 column 16");
  // A surplus value is refused at its first character: column 16 for the edge's fifth value,
  // column 18 for the graph's sixth.
  EXPECT_EQ(read_error<TriggerGraph>(R"([1,"g","n",[],[],null])"), "trailing characters at line 1 column 18");
}

TEST(TriggerGraphTest, RefusesNestingOf128LevelsInsideFreeFormValues) {
  // The graph, nodes array and node take three levels; config adds the rest.
  auto graph_with_config_depth = [](std::size_t depth) {
    return R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t","kind":"k","config":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}],\"edges\":[]}";
  };
  // Three levels plus 124 brackets make 127 and read; one more bracket makes 128, which is refused
  // with this message.
  EXPECT_TRUE(read_trigger_graph(graph_with_config_depth(124)));
  auto too_deep = read_trigger_graph(graph_with_config_depth(125));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

// The request body carries the graph under "graph"; failures name their path in the body.
struct PutBody {
  TriggerGraph graph;
};
// Describes PutBody to json::from_text: its single field maps the key graph onto PutBody::graph.
// The record is a function-local static, built on first use.
const json::Record<PutBody>& json_description(std::type_identity<PutBody>) {
  static const json::Record<PutBody> record{"PutBody", {json::field("graph", &PutBody::graph)}};
  return record;
}

TEST(TriggerGraphTest, RequestBodyFailuresNameThePathOfTheFailingValue) {
  const std::string trigger = R"({"nodeType":"trigger","id":"t","kind":"k"})";
  auto body = [&](const std::string& nodes, const std::string& edges) {
    return R"({"graph":{"schemaVersion":1,"graphId":"g","name":"n","nodes":[)" + nodes + R"(],"edges":[)" +
           edges + "]}}";
  };
  // Paths count array items from 0, so the fourth node is nodes[3]. A refused or non-string tag
  // value adds .nodeType to the path. A repeated or missing tag, a repeated member and a mistyped
  // node member name only the node. A syntax fault inside a value names that member, like config.
  // Edge members are named individually, as in edges[1].order.
  const std::vector<Case> cases = {
      {"fourth node lacks kind",
       body(trigger + "," + trigger + "," + trigger + R"(,{"nodeType":"trigger","id":"x"})", ""),
       "graph.nodes[3]: missing field `kind`"},
      {"refused tag value", body(R"({"id":"t","nodeType":"Action"})", ""),
       "graph.nodes[0].nodeType: unknown variant `Action`, expected `trigger` or `action`"},
      {"tag that is not a string", body(R"({"id":"t","nodeType":null})", ""),
       "graph.nodes[0].nodeType: invalid type: null, expected variant identifier"},
      {"tag given twice", body(R"({"nodeType":"trigger","id":"t","kind":"k","nodeType":"action"})", ""),
       "graph.nodes[0]: duplicate field `nodeType`"},
      {"no tag", body(trigger + R"(,{"id":"t","kind":"k"})", ""), "graph.nodes[1]: missing field `nodeType`"},
      {"member given twice", body(R"({"nodeType":"trigger","id":"t","kind":"k","kind":"k"})", ""),
       "graph.nodes[0]: duplicate field `kind`"},
      {"mistyped node member", body(R"({"nodeType":"trigger","id":1,"kind":"k"})", ""),
       "graph.nodes[0]: invalid type: integer `1`, expected a string"},
      {"syntax fault inside a member value",
       body(R"({"nodeType":"trigger","id":"t","kind":"k","config":[1,]})", ""),
       "graph.nodes[0].config: trailing comma"},
      {"mistyped edge member",
       body(
           "",
           R"({"id":"e","fromNodeId":"a","toNodeId":"b","order":0},{"id":"e","fromNodeId":"a","toNodeId":"b","order":"1"})"),
       "graph.edges[1].order: invalid type: string \"1\", expected i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::from_text<PutBody>(c.input, json::kRequestBodyReadOptions);
    ASSERT_FALSE(read);
    const json::Error& error = read.error();
    EXPECT_EQ(error.path + ": " + error.message, c.expected);
    // Besides the path, every such error also keeps a position.
    EXPECT_TRUE(error.has_position());
  }
}

TEST(TriggerGraphTest, ChecksumCoversValuesButNotLayoutOrUnknownMembers) {
  auto plain = read_trigger_graph(kEmpty);
  // Same values as kEmpty, but reordered, spread over lines and with an unknown note member.
  auto noisy = read_trigger_graph(
      "{\n  \"name\": \"n\", \"note\": true,\n  \"graphId\": \"g\", \"schemaVersion\": 1,"
      " \"edges\": [], \"nodes\": []\n}");
  auto renamed = read_trigger_graph(R"({"schemaVersion":1,"graphId":"g","name":"m","nodes":[],"edges":[]})");
  ASSERT_TRUE(plain && noisy && renamed);
  // The checksum is the SHA-256 hex of the compact text. It changes with any value, as the renamed
  // graph shows, but not with layout or dropped members.
  EXPECT_EQ(trigger_graph_checksum(*plain), text::sha256_hex(kEmpty));
  EXPECT_EQ(trigger_graph_checksum(*noisy), trigger_graph_checksum(*plain));
  EXPECT_NE(trigger_graph_checksum(*renamed), trigger_graph_checksum(*plain));
}

TEST(TriggerGraphTest, PrettyFormWritesEmptyListsAsBrackets) {
  auto graph = read_trigger_graph(kEmpty);
  ASSERT_TRUE(graph);
  EXPECT_EQ(trigger_graph_pretty(*graph),
            "{\n  \"schemaVersion\": 1,\n  \"graphId\": \"g\",\n  \"name\": \"n\",\n  \"nodes\": [],\n  "
            "\"edges\": []\n}");
}

TEST(TriggerGraphTest, ResponseWriterWritesTheEdgesMember) {
  std::string out;
  json::Writer writer(out, json::Style::Compact, json::ExponentSign::Always);
  // write_edges_member writes only the edges key and its array, so the caller must open and close
  // the enclosing object.
  writer.begin_object();
  write_edges_member(writer, {GraphEdge{"e1", "t1", "a1", 0}, GraphEdge{"e2", "t1", "a2", -1}});
  writer.end_object();
  EXPECT_EQ(out, R"({"edges":[{"id":"e1","fromNodeId":"t1","toNodeId":"a1","order":0},)"
                 R"({"id":"e2","fromNodeId":"t1","toNodeId":"a2","order":-1}]})");
}

TEST(TriggerGraphTest, CloneSharesNothingWithTheOriginal) {
  auto graph = read_trigger_graph(
      R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t","kind":"k","config":{"a":[1]}}],"edges":[]})");
  ASSERT_TRUE(graph);
  TriggerGraph copy = graph->clone();
  // Reaches through the trigger's config object into its array. If clone shared that array, the
  // original's compact text below would show [1,2].
  copy.nodes[0].trigger()->config.as_object().find("a")->as_array().push_back(2);
  copy.graph_id = "other";
  EXPECT_EQ(
      trigger_graph_compact(*graph),
      R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t","kind":"k","source_id":null,"config":{"a":[1]}}],"edges":[]})");
}

// ---- generated graphs ------------------------------------------------------------------------

class GraphGenerator {
 public:
  // Equal seeds give equal graphs, so a seed named by SCOPED_TRACE can be replayed.
  explicit GraphGenerator(std::uint32_t seed) : random_(seed) {}

  TriggerGraph graph() {
    TriggerGraph g;
    // One graph in four gets a random u32 schema version, to cover the whole range; the rest get
    // 1.
    g.schema_version = pick(4) == 0 ? static_cast<std::uint32_t>(random_()) : 1;
    g.graph_id = text();
    g.name = text();
    // Up to five nodes and five edges. Edge ends are random texts, so they need not name nodes.
    const std::size_t nodes = pick(6);
    for (std::size_t i = 0; i < nodes; ++i) g.nodes.push_back(node());
    const std::size_t edges = pick(6);
    for (std::size_t i = 0; i < edges; ++i) {
      g.edges.push_back(GraphEdge{text(), text(), text(), static_cast<std::int64_t>(random_64())});
    }
    return g;
  }

 private:
  std::mt19937 random_;

  // A value in [0, n), taken by modulo from one 32-bit draw.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  // Two 32-bit draws joined into one 64-bit value, one as the high half and one as the low half.
  std::uint64_t random_64() { return (static_cast<std::uint64_t>(random_()) << 32) | random_(); }

  std::string text() {
    // Quotes, backslashes, control characters, DEL and multi-byte characters all round-trip.
    static const std::vector<std::string> fragments = {"a",
                                                       "Z",
                                                       "\"",
                                                       "\\",
                                                       "/",
                                                       "\t",
                                                       "\n",
                                                       std::string(1, '\0'),
                                                       "\x01",
                                                       "\x7f",
                                                       "\xC3\xA9",
                                                       "\xE2\x80\x8D",
                                                       "\xF0\x9F\x98\x80",
                                                       " "};
    std::string out;
    // Zero to five fragments, so empty strings are produced too.
    const std::size_t length = pick(6);
    for (std::size_t i = 0; i < length; ++i) out += fragments[pick(fragments.size())];
    return out;
  }

  std::optional<std::string> optional_text() {
    if (pick(2) == 0) return std::nullopt;
    return text();
  }

  double finite_double() {
    // Reinterprets 64 random bits as a double, and draws again on NaN or infinity, which JSON
    // numbers cannot hold.
    for (;;) {
      const std::uint64_t bits = random_64();
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  }

  json::Value value(int depth) {
    // Below depth 4 all eight kinds can come, containers included. From depth 4 on, only the six
    // scalar kinds can come, so nesting stays far below the reader's limit of 128 levels.
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0:
        return json::Value();
      case 1:
        return json::Value(pick(2) == 0);
      case 2:
        // Both signed and unsigned 64-bit integers are drawn, so both integer kinds must
        // round-trip.
        return json::Value(static_cast<long long>(random_64()));
      case 3:
        return json::Value(static_cast<unsigned long long>(random_64()));
      case 4:
        // Half the time an arbitrary finite double; otherwise a multiple of 1/8 from 0 to 124.875,
        // which is exact in binary.
        return json::Value(pick(2) == 0 ? finite_double() : static_cast<double>(pick(1000)) / 8.0);
      case 5:
        return json::Value(text());
      case 6: {
        json::Array items;
        for (std::size_t i = pick(4); i > 0; --i) items.push_back(value(depth + 1));
        return json::Value(std::move(items));
      }
      default: {
        json::Object members;
        // insert_or_assign keeps one value per key, as the reader does for a repeated key, so the
        // record can equal its read-back.
        for (std::size_t i = pick(4); i > 0; --i) members.insert_or_assign(text(), value(depth + 1));
        return json::Value(std::move(members));
      }
    }
  }

 public:
  // Absent, or a lane at a random revision and instant (years 0001 to 9999, any nanosecond).
  std::optional<TriggerGraphRevision> lane() {
    // A lane is absent about one time in three.
    if (pick(3) == 0) return std::nullopt;
    constexpr std::int64_t kYear1 = -62135596800;      // 0001-01-01T00:00:00Z
    constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
    text::UtcTime time;
    // Whole seconds drawn from kYear1 up to, but not including, kYear10000.
    time.seconds = std::chrono::sys_seconds(
        std::chrono::seconds(kYear1 + static_cast<std::int64_t>(random_64() % (kYear10000 - kYear1))));
    // Whole seconds, milliseconds and microseconds are written with fewer fraction digits.
    const std::uint32_t fraction = random_() % 1'000'000'000;
    const std::uint32_t units[] = {1'000'000'000, 1'000'000, 1'000, 1};
    // Cuts the fraction to whole seconds, milliseconds, microseconds or nanoseconds. With unit
    // 1000, 123456789 becomes 123456000, which is written as six digits.
    time.nanoseconds = fraction - fraction % units[pick(4)];
    return TriggerGraphRevision{random_64(), time, graph()};
  }

 private:
  GraphNode node() {
    // Half triggers, half actions, with random texts, free-form values starting at depth 0, a
    // full-range priority and a random enabled flag.
    if (pick(2) == 0) return GraphNode(GraphNode::Trigger{text(), text(), optional_text(), value(0)});
    return GraphNode(GraphNode::Action{text(), text(), text(), text(), value(0), value(0), value(0),
                                       static_cast<std::int64_t>(random_64()), optional_text(),
                                       pick(2) == 0});
  }
};

TEST(TriggerGraphTest, GeneratedGraphsReadBackEqualFromCompactAndPrettyText) {
  // Over 300 seeds, each graph must read back equal from its compact text, rewrite to that same
  // text, and read back equal from its pretty text.
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const TriggerGraph graph = GraphGenerator(seed).graph();
    const std::string compact = trigger_graph_compact(graph);
    auto from_compact = read_trigger_graph(compact);
    // On failure the output shows the reader's message and the text that was read.
    ASSERT_TRUE(from_compact) << from_compact.error().display() << "\n" << compact;
    EXPECT_EQ(*from_compact, graph);
    EXPECT_EQ(trigger_graph_compact(*from_compact), compact);
    auto from_pretty = read_trigger_graph(trigger_graph_pretty(graph));
    ASSERT_TRUE(from_pretty) << from_pretty.error().display();
    EXPECT_EQ(*from_pretty, graph);
  }
}

// The state document is read back on every start and its checksum recomputed from the records:
// whatever lanes it holds, its written forms must read back to the same records and checksum.
TEST(TriggerGraphTest, GeneratedStateDocumentsReadBackEqualWithTheSameChecksum) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    GraphGenerator generate(seed);
    TriggerGraphDocument document;
    // Draft then published come from the same generator, so each seed gives one fixed document.
    document.draft = generate.lane();
    document.published = generate.lane();
    const std::string compact = trigger_graph_document_compact(document);
    // Both written forms must give equal records, the same compact text, and a checksum equal to
    // the SHA-256 of that text.
    for (const std::string& text : {compact, trigger_graph_document_pretty(document)}) {
      auto read = read_trigger_graph_document(text);
      ASSERT_TRUE(read) << read.error().display() << "\n" << text;
      EXPECT_EQ(*read, document);
      EXPECT_EQ(trigger_graph_document_compact(*read), compact);
      EXPECT_EQ(trigger_graph_document_checksum(*read), text::sha256_hex(compact));
    }
  }
}

}  // namespace
}  // namespace qm::trigger_graph
