/*
 * Checks how a GraphNode, a trigger or an action told apart by its nodeType member, is read from
 * JSON and written back. read_and_write parses with json::from_text<GraphNode> and rewrites
 * through write_graph_node, returning either the rewrite or the error text with its position. Case
 * tables pin the output and the exact refusals. The Member lists give each variant's members in
 * declared order, so generated texts can test missing and repeated members for every key. The
 * positions show the order of checks: the tag first, and member faults only once the node's object
 * has closed.
 */
#include "trigger_graph/graph_node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"

namespace qm::trigger_graph {
namespace {

// ExponentSign::Always makes every written exponent carry its sign, as in 1e+16 below.
std::string compact(const GraphNode& node) {
  std::string out;
  json::Writer writer(out, json::Style::Compact, json::ExponentSign::Always);
  write_graph_node(writer, node);
  return out;
}

// The node as it reads back and is written again, or the reader's message with its position.
std::string read_and_write(const std::string& text) {
  auto node = json::from_text<GraphNode>(text);
  if (!node) return "error: " + node.error().display();
  return compact(*node);
}

// A complete action with the tag first and its members in declared order; reading and writing it
// must give back the same text.
const std::string kAction =
    R"({"nodeType":"action","id":"a1","kind":"setVisibility","target_object_id":"o1","target":"Master",)"
    R"("states":{},"transitions":{},"properties":null,"priority":0,"conflict_group":null,"enabled":true})";

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Members may come in any order with the tag anywhere. A node may also be an array of the tag
// followed by values in declared order, where trailing values may be left off, as in
// ["trigger","t","button"]. Writing always puts nodeType first, then every member of the variant
// in declared order, with absent optional members as null.
TEST(GraphNodeTest, ReadsNodesAndWritesThemInDeclaredOrderWithTagFirst) {
  const std::vector<Case> cases = {
      {"tag last", R"({"id":"t1","kind":"button","source_id":"b1","nodeType":"trigger"})",
       R"({"nodeType":"trigger","id":"t1","kind":"button","source_id":"b1","config":null})"},
      {"tag between members", R"({"id":"t1","nodeType":"trigger","kind":"button"})",
       R"({"nodeType":"trigger","id":"t1","kind":"button","source_id":null,"config":null})"},
      {"null source equals absent",
       R"({"nodeType":"trigger","id":"t","kind":"k","source_id":null,"config":null})",
       R"({"nodeType":"trigger","id":"t","kind":"k","source_id":null,"config":null})"},
      {"action as written", kAction, kAction},
      {"action members in another order",
       R"({"enabled":true,"priority":0,"transitions":{},"states":{},"target":"Master","target_object_id":"o1",)"
       R"("kind":"setVisibility","id":"a1","nodeType":"action"})",
       kAction},
      {"action without properties and conflict group",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All","states":null,)"
       R"("transitions":[1],"priority":-5,"enabled":false})",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All","states":null,)"
       R"("transitions":[1],"properties":null,"priority":-5,"conflict_group":null,"enabled":false})"},
      {"unknown members and the other variant's fields are dropped",
       R"({"nodeType":"trigger","id":"t","kind":"k","label":"x","priority":3,"enabled":"no"})",
       R"({"nodeType":"trigger","id":"t","kind":"k","source_id":null,"config":null})"},
      {"camelCase source key is skipped", R"({"nodeType":"trigger","id":"t","kind":"k","sourceId":"b"})",
       R"({"nodeType":"trigger","id":"t","kind":"k","source_id":null,"config":null})"},
      {"free-form keys sorted, a repeated key keeps the last value",
       R"({"nodeType":"trigger","id":"t","kind":"k","config":{"b":1,"a":{"y":2,"x":1,"y":3}}})",
       R"({"nodeType":"trigger","id":"t","kind":"k","source_id":null,"config":{"a":{"x":1,"y":3},"b":1}})"},
      {"numbers inside free-form values",
       R"({"nodeType":"trigger","id":"t","kind":"k","config":[1.0,1e2,100,-7,0.00001,1e16,1.5e-7,-2.5e20,0.25]})",
       R"({"nodeType":"trigger","id":"t","kind":"k","source_id":null,"config":[1.0,100.0,100,-7,0.00001,1e+16,1.5e-7,-2.5e+20,0.25]})"},
      {"escapes: tab escaped, solidus and non-ASCII as they are",
       "{\"nodeType\":\"trigger\",\"id\":\"a\\tb\\u00e9/\\u007f\\u0001\",\"kind\":\"\\\"\\\\\"}",
       "{\"nodeType\":\"trigger\",\"id\":\"a\\tb\xC3\xA9/"
       "\x7F\\u0001\",\"kind\":\"\\\"\\\\\",\"source_id\":null,"
       "\"config\":null}"},
      {"priority at the signed 64-bit limits",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"","target":"","states":0,"transitions":0,)"
       R"("priority":-9223372036854775808,"enabled":true})",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"","target":"","states":0,"transitions":0,)"
       R"("properties":null,"priority":-9223372036854775808,"conflict_group":null,"enabled":true})"},
      {"priority at the largest signed 64-bit value",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All","states":0,"transitions":0,)"
       R"("priority":9223372036854775807,"enabled":false})",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All","states":0,"transitions":0,)"
       R"("properties":null,"priority":9223372036854775807,"conflict_group":null,"enabled":false})"},
      {"array form of a trigger stopping after kind", R"(["trigger","t","button"])",
       R"({"nodeType":"trigger","id":"t","kind":"button","source_id":null,"config":null})"},
      {"array form of an action with all ten values",
       R"(["action","a1","setVisibility","o1","Master",{},{},null,0,null,true])", kAction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_and_write(c.input), c.expected);
  }
}

TEST(GraphNodeTest, RefusesBadNodesWithExactMessagesAndPositions) {
  // A missing or refused tag is found before any member is typed: {"id":5,"nodeType":"x" fails at
  // column 22, the end of the tag value, even though id is mistyped earlier. A repeated tag fails
  // at its second key, column 41, while a repeated ordinary member fails at the node's closing
  // brace, column 51. Array lengths count the values after the tag, so ["trigger","t"] has length
  // 1 against the 4 expected.
  const std::vector<Case> cases = {
      {"no tag", R"({"id":"t","kind":"button"})", "missing field `nodeType` at line 1 column 26"},
      {"no tag is reported before mistyped members", R"({"id":5,"kind":true})",
       "missing field `nodeType` at line 1 column 20"},
      {"tag with a capital", R"({"nodeType":"Trigger","id":"t","kind":"k"})",
       "unknown variant `Trigger`, expected `trigger` or `action` at line 1 column 21"},
      {"bad tag is reported before a type fault of an earlier member",
       R"({"id":5,"nodeType":"x","kind":"k"})",
       "unknown variant `x`, expected `trigger` or `action` at line 1 column 22"},
      {"tag not a string", R"({"nodeType":1,"id":"t"})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 13"},
      {"tag twice", R"({"nodeType":"trigger","id":"t","nodeType":"trigger","kind":"k"})",
       "duplicate field `nodeType` at line 1 column 41"},
      {"member twice, reported where the node ends", R"({"nodeType":"trigger","id":"a","id":"b","kind":"k"})",
       "duplicate field `id` at line 1 column 51"},
      {"node not an object", R"("trigger")",
       "invalid type: string \"trigger\", expected internally tagged enum GraphNode at line 1 column 9"},
      {"missing priority and enabled names priority",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All","states":{},"transitions":{}})",
       "missing field `priority` at line 1 column 108"},
      {"missing enabled",
       R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All","states":{},)"
       R"("transitions":{},"priority":1})",
       "missing field `enabled` at line 1 column 121"},
      {"camelCase key inside a node is foreign",
       R"({"nodeType":"action","id":"a","kind":"k","targetObjectId":"o","target":"All","states":{},"transitions":{},)"
       R"("priority":0,"enabled":true})",
       "missing field `target_object_id` at line 1 column 134"},
      {"missing states", R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All"})",
       "missing field `states` at line 1 column 79"},
      {"text given as number", R"({"nodeType":"trigger","id":"t","kind":"k","source_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 56"},
      {"required text given as null", R"({"nodeType":"trigger","id":null,"kind":"k"})",
       "invalid type: null, expected a string at line 1 column 43"},
      {"multi-line input counts lines from 1", "{\n  \"nodeType\": \"trigger\",\n  \"id\": \"t\"\n}",
       "missing field `kind` at line 4 column 1"},
      {"array with too few trigger values", R"(["trigger","t"])",
       "invalid length 1, expected struct variant GraphNode::Trigger with 4 elements at line 1 column 15"},
      {"array with too few action values", R"(["action","a","setVisibility","o","All",null,null])",
       "invalid length 6, expected struct variant GraphNode::Action with 10 elements at line 1 column 50"},
      {"empty array", "[]", "missing field `nodeType` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_and_write(c.input), "error: " + c.expected);
  }
}

// A variant's members in declared order, each with a value of its type, and whether it is required.
struct Member {
  std::string key;
  std::string value;
  // Only required members are reported when absent; optional ones are written back as null.
  bool required;
};

// node_text writes members in vector order, and the missing-member test relies on that order
// matching the declared one.
const std::vector<Member> kTriggerMembers = {{"id", R"("t")", true},
                                             {"kind", R"("k")", true},
                                             {"source_id", R"("s")", false},
                                             {"config", "{}", false}};
// Of the ten action members only properties and conflict_group are optional; every value here is
// valid for its member's type.
const std::vector<Member> kActionMembers = {
    {"id", R"("a")", true},       {"kind", R"("k")", true}, {"target_object_id", R"("o")", true},
    {"target", R"("All")", true}, {"states", "{}", true},   {"transitions", "{}", true},
    {"properties", "{}", false},  {"priority", "1", true},  {"conflict_group", R"("g")", false},
    {"enabled", "true", true}};

// Writes the tag first, then each member in the given order, with no blanks, so columns equal
// character counts.
std::string node_text(const std::string& tag, const std::vector<Member>& members) {
  std::string out = R"({"nodeType":")" + tag + "\"";
  for (const Member& m : members) out += ",\"" + m.key + "\":" + m.value;
  return out + "}";
}

// Member faults are found once the node's object has closed, so they carry its end position.
std::string at_node_end(const std::string& message, const std::string& text) {
  // The node's closing brace is the last character, so its 1-based column equals the text length.
  return message + " at line 1 column " + std::to_string(text.size());
}

TEST(GraphNodeTest, ReportsTheFirstMissingRequiredMemberInDeclaredOrder) {
  for (const auto& [tag, members] : {std::pair{std::string("trigger"), kTriggerMembers},
                                     std::pair{std::string("action"), kActionMembers}}) {
    // For action with target missing, the text keeps id, kind, target_object_id, properties and
    // conflict_group. The error names target, not states or a later one, so the first missing
    // member is chosen by declared order.
    for (std::size_t missing = 0; missing < members.size(); ++missing) {
      // Optional members are never reported missing, so only required ones are tried.
      if (!members[missing].required) continue;
      // Every required member from this one on is left out; the optional ones stay.
      std::vector<Member> given;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i < missing || !members[i].required) given.push_back(members[i]);
      }
      const std::string text = node_text(tag, given);
      SCOPED_TRACE(text);
      EXPECT_EQ(read_and_write(text),
                "error: " + at_node_end("missing field `" + members[missing].key + "`", text));
    }
  }
}

TEST(GraphNodeTest, RefusesEveryMemberGivenTwice) {
  for (const auto& [tag, members] : {std::pair{std::string("trigger"), kTriggerMembers},
                                     std::pair{std::string("action"), kActionMembers}}) {
    for (const Member& twice : members) {
      // The full valid member list plus one extra copy, so the duplicate is the only fault.
      std::vector<Member> given = members;
      given.insert(given.begin(), twice);  // the first occurrence stands before all the others
      const std::string text = node_text(tag, given);
      SCOPED_TRACE(text);
      // Unlike a repeated tag, a repeated member is reported at the node's end, not at its second
      // key.
      EXPECT_EQ(read_and_write(text), "error: " + at_node_end("duplicate field `" + twice.key + "`", text));
    }
  }
}

TEST(GraphNodeTest, MemberFaultsAreReportedInTheOrderTheMembersStand) {
  // An empty expected text means the read succeeds. Faults are checked member by member in the
  // order they stand, so whichever comes first, a type fault or a repeat, is reported. Repeats of
  // unknown keys are not refused. Surplus array values leave text after the node, reported as
  // trailing characters.
  const std::vector<Case> cases = {
      {"a mistyped first occurrence is reported before the repeat",
       R"({"nodeType":"trigger","id":5,"id":"t","kind":"k"})",
       "invalid type: integer `5`, expected a string"},
      {"a repeat is reported before a later mistyped member",
       R"({"nodeType":"trigger","id":"t","id":"t","kind":5})", "duplicate field `id`"},
      {"a foreign member may repeat", R"({"nodeType":"trigger","label":1,"id":"t","label":2,"kind":"k"})",
       ""},
      {"a trigger array with too many values", R"(["trigger","t","k",null,null,1])", "trailing characters"},
      {"an action array with too many values", R"(["action","a","k","o","All",{},{},null,0,null,true,1])",
       "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = json::from_text<GraphNode>(c.input);
    // Only the message is compared here, not the position.
    EXPECT_EQ(node ? std::string() : node.error().message, c.expected);
  }
}

// priority and enabled accept only their own JSON types and ranges.
TEST(GraphNodeTest, RefusesPriorityAndEnabledOutsideTheirTypes) {
  const std::string head =
      R"({"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All","states":{},"transitions":{},)";
  // i64 accepts only integer literals in its range. 9223372036854775808 is one past the largest,
  // and 1.0 and 1e3 read as floating point, with 1e3 shown normalised as 1000.0. enabled accepts
  // only true or false.
  const std::vector<Case> cases = {
      {"priority one above the largest", head + R"("priority":9223372036854775808,"enabled":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"priority with a fraction", head + R"("priority":1.0,"enabled":true})",
       "invalid type: floating point `1.0`, expected i64"},
      {"priority with an exponent", head + R"("priority":1e3,"enabled":true})",
       "invalid type: floating point `1000.0`, expected i64"},
      {"priority as text", head + R"("priority":"1","enabled":true})",
       "invalid type: string \"1\", expected i64"},
      {"enabled as text", head + R"("priority":1,"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"enabled as number", head + R"("priority":1,"enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = json::from_text<GraphNode>(c.input);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message, c.expected);
  }
}

TEST(GraphNodeTest, PrettyFormPutsEachMemberOnItsOwnLine) {
  // The tag sits between members and the config keys are out of order.
  auto node = json::from_text<GraphNode>(
      R"({"kind":"button","nodeType":"trigger","id":"t1","config":{"b":1,"a":2}})");
  ASSERT_TRUE(node);
  std::string out;
  json::Writer writer(out, json::Style::Pretty, json::ExponentSign::Always);
  write_graph_node(writer, *node);
  // Two blanks per level, config keys sorted, and the absent source_id written as null.
  EXPECT_EQ(out,
            "{\n"
            "  \"nodeType\": \"trigger\",\n"
            "  \"id\": \"t1\",\n"
            "  \"kind\": \"button\",\n"
            "  \"source_id\": null,\n"
            "  \"config\": {\n"
            "    \"a\": 2,\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // The pretty text reads back to the same node, so its compact rewrite matches.
  EXPECT_EQ(read_and_write(out), compact(*node));
}

}  // namespace
}  // namespace qm::trigger_graph
