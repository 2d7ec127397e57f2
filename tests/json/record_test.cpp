#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::json::testing_records {

// Small records shaped like the service's own: defaults, optionals, enums, maps, nesting,
// free-form values and an internally tagged variant.
enum class Method { Post, Put, Patch };
enum class Target { Master, All };

struct Transition {
  std::uint64_t duration_ms = 0;
  std::uint64_t delay_ms = 0;
  std::string easing;
};

struct State {
  std::string api_url;
  Method method = Method::Post;
  std::map<std::string, std::string> headers;
  std::optional<Value> body;
  Value properties;
};

struct States {
  State off;
  State on;
};

struct Mapping {
  std::string id;
  std::string name;
  Target target = Target::Master;
  std::int64_t priority = 0;
  std::optional<std::string> conflict_group;
  States states;
  bool enabled = false;
};

struct Trigger {
  std::string id;
  std::string kind;
  std::optional<std::string> source_id;
  Value config;
};

struct Action {
  std::string id;
  std::int64_t priority = 0;
  bool enabled = false;
};

using Node = std::variant<Trigger, Action>;

struct Graph {
  std::uint32_t schema_version = 0;
  std::vector<Node> nodes;
};

// A type without a codec of its own, read through functions given to its field.
struct Stamp {
  std::uint64_t seconds = 0;
};
struct Lane {
  Stamp created;
  std::optional<Stamp> updated;
};

bool read_stamp(Cursor& c, Stamp& out) {
  std::string text;
  if (!c.expect_string(text, "a stamp string")) return false;
  if (text.size() < 2 || text[0] != 't') return c.fail("stamp must start with t");
  out.seconds = std::stoull(text.substr(1));
  return true;
}
void write_stamp(Writer& w, const Stamp& s) { w.string("t" + std::to_string(s.seconds)); }

const Enumeration<Method>& json_description(std::type_identity<Method>) {
  static const Enumeration<Method> e{
      {{"POST", Method::Post}, {"PUT", Method::Put}, {"PATCH", Method::Patch}}};
  return e;
}
const Enumeration<Target>& json_description(std::type_identity<Target>) {
  static const Enumeration<Target> e{{{"Master", Target::Master}, {"All", Target::All}}};
  return e;
}
const Record<Transition>& json_description(std::type_identity<Transition>) {
  static const Record<Transition> r{
      "Transition",
      {field("durationMs", &Transition::duration_ms), field("delayMs", &Transition::delay_ms),
       field("easing", &Transition::easing)}};
  return r;
}
const Record<State>& json_description(std::type_identity<State>) {
  static const Record<State> r{
      "State",
      {field("apiUrl", &State::api_url), field("method", &State::method, Method::Post),
       field("headers", &State::headers, std::map<std::string, std::string>{}), field("body", &State::body),
       field("properties", &State::properties, Value())}};
  return r;
}
const Record<States>& json_description(std::type_identity<States>) {
  static const Record<States> r{"States", {field("off", &States::off), field("on", &States::on)}};
  return r;
}
const Record<Mapping>& json_description(std::type_identity<Mapping>) {
  static const Record<Mapping> r{
      "Mapping",
      {field("id", &Mapping::id), field("name", &Mapping::name, ""), field("target", &Mapping::target),
       field("priority", &Mapping::priority), field("conflictGroup", &Mapping::conflict_group),
       field("states", &Mapping::states), field("enabled", &Mapping::enabled)}};
  return r;
}
const Record<Trigger>& trigger_record() {
  static const Record<Trigger> r{"Node::Trigger",
                                 {field("id", &Trigger::id), field("kind", &Trigger::kind),
                                  field("source_id", &Trigger::source_id).write_null_when_none(),
                                  field("config", &Trigger::config, Value())},
                                 "struct variant"};
  return r;
}
const Record<Action>& action_record() {
  static const Record<Action> r{
      "Node::Action",
      {field("id", &Action::id), field("priority", &Action::priority), field("enabled", &Action::enabled)},
      "struct variant"};
  return r;
}
const Variant<Node>& json_description(std::type_identity<Node>) {
  static const Variant<Node> v{"Node",
                               "nodeType",
                               {alternative<Node, Trigger>("trigger", trigger_record()),
                                alternative<Node, Action>("action", action_record())}};
  return v;
}
const Record<Graph>& json_description(std::type_identity<Graph>) {
  static const Record<Graph> r{
      "Graph", {field("schemaVersion", &Graph::schema_version), field("nodes", &Graph::nodes)}};
  return r;
}

const Record<Lane>& json_description(std::type_identity<Lane>) {
  static const Record<Lane> r{"Lane",
                              {custom_field("created", &Lane::created, read_stamp, write_stamp),
                               custom_field("updated", &Lane::updated, read_stamp, write_stamp)}};
  return r;
}

namespace {

struct MessageCase {
  const char* name;
  std::string text;
  std::string expected;
};

class TransitionMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(TransitionMessageTest, ReportsExactMessageAndPosition) {
  const MessageCase& c = GetParam();
  Result<Transition> r = from_text<Transition>(c.text);
  ASSERT_FALSE(r) << c.text;
  EXPECT_EQ(r.error().display(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, TransitionMessageTest,
    ::testing::Values(
        MessageCase{"MissingFieldAtClosingBrace", R"({"durationMs":1,"delayMs":2})",
                    "missing field `easing` at line 1 column 28"},
        MessageCase{"FirstMissingInDeclaredOrder", R"({"easing":"x"})",
                    "missing field `durationMs` at line 1 column 14"},
        MessageCase{"DuplicateBeforeItsValueEvenIfEqual",
                    R"({"durationMs":1,"durationMs":1,"delayMs":2,"easing":"x"})",
                    "duplicate field `durationMs` at line 1 column 28"},
        MessageCase{"DuplicateBeforeABadValue", R"({"easing":"x","easing":[1,})",
                    "duplicate field `easing` at line 1 column 22"},
        MessageCase{"StringForInteger", R"({"durationMs":"5"})",
                    "invalid type: string \"5\", expected u64 at line 1 column 17"},
        // The found text stays on one line: quote, backslash and control characters escaped.
        MessageCase{
            "StringFoundIsQuoted", R"({"durationMs":"a\"b\\c\n\t\u0001\u007f\u0085é"})",
            "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\\u{85}\xC3\xA9\", expected u64 at line 1 "
            "column 47"},
        MessageCase{"NullForText", R"({"durationMs":1,"delayMs":2,"easing":null})",
                    "invalid type: null, expected a string at line 1 column 41"},
        MessageCase{"BooleanForText", R"({"easing":true})",
                    "invalid type: boolean `true`, expected a string at line 1 column 14"},
        MessageCase{"SequenceForText", R"({"easing":[1]})",
                    "invalid type: sequence, expected a string at line 1 column 11"},
        MessageCase{"MapForInteger", R"({"delayMs":{}})",
                    "invalid type: map, expected u64 at line 1 column 12"},
        MessageCase{"NegativeUnsigned", R"({"durationMs":-1})",
                    "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        MessageCase{"NegativeZeroForInteger", R"({"durationMs":-0})",
                    "invalid type: floating point `-0.0`, expected u64 at line 1 column 16"},
        MessageCase{"WholeFloatForInteger", R"({"durationMs":1.0})",
                    "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
        MessageCase{"ExponentForInteger", R"({"durationMs":1e3})",
                    "invalid type: floating point `1000.0`, expected u64 at line 1 column 17"},
        MessageCase{
            "BeyondSixtyFourBits", R"({"durationMs":18446744073709551616})",
            "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 34"},
        MessageCase{"NotARecord", "5",
                    "invalid type: integer `5`, expected struct Transition at line 1 column 1"},
        MessageCase{"SequenceTooShort", R"([1,2])",
                    "invalid length 2, expected struct Transition with 3 elements at line 1 column 5"},
        MessageCase{"SequenceTooLong", R"([1,2,"x",4])", "trailing characters at line 1 column 10"},
        MessageCase{"UnknownKeyStillChecked", R"({"note":[1,],"durationMs":1})",
                    "trailing comma at line 1 column 12"},
        MessageCase{"TrailingAfterRecord", R"([1,2,"x"] x)", "trailing characters at line 1 column 11"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordTest, ReadsObjectAndArrayFormsAlikeAndSkipsUnknownKeys) {
  Result<Transition> obj = from_text<Transition>(
      R"({"Easing":1,"easing":"linear","note":{"a":[1,{"b":null}]},"delayMs":5,"durationMs":250})");
  ASSERT_TRUE(obj) << obj.error().display();
  EXPECT_EQ(obj->duration_ms, 250u);
  EXPECT_EQ(obj->delay_ms, 5u);
  EXPECT_EQ(obj->easing, "linear");
  Result<Transition> arr = from_text<Transition>(R"([250, 5, "linear"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(to_compact(*arr), to_compact(*obj));
  EXPECT_EQ(to_compact(*obj), R"({"durationMs":250,"delayMs":5,"easing":"linear"})");
}

TEST(RecordTest, IntegerRangesMatchTheField) {
  struct Row {
    std::string text;
    std::string expected;  // empty: accepted
  };
  const Row rows[] = {
      {R"({"id":"m","target":"All","priority":-9223372036854775808,"states":{"off":{"apiUrl":"a"},"on":{"apiUrl":"b"}},"enabled":true})",
       ""},
      {R"({"id":"m","target":"All","priority":9223372036854775807,"states":{"off":{"apiUrl":"a"},"on":{"apiUrl":"b"}},"enabled":true})",
       ""},
      {R"({"id":"m","target":"All","priority":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 55"},
      {R"({"id":"m","target":"All","priority":"1"})",
       "invalid type: string \"1\", expected i64 at line 1 column 39"},
  };
  for (const Row& row : rows) {
    Result<Mapping> r = from_text<Mapping>(row.text);
    if (row.expected.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_EQ(r.error().display(), row.expected);
    }
  }
  EXPECT_EQ(from_text<Graph>(R"({"schemaVersion":4294967296,"nodes":[]})").error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(from_text<Graph>(R"({"schemaVersion":-1,"nodes":[]})").error().message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_TRUE(from_text<Graph>(R"({"schemaVersion":4294967295,"nodes":[]})"));
}

TEST(RecordTest, DefaultsOptionalsAndNullFollowTheField) {
  const std::string states =
      R"("states":{"off":{"apiUrl":"a"},"on":{"apiUrl":"b","method":"PUT","headers":{"b":"2","a":"1","b":"3"},"body":{"z":1,"y":[1.0]},"properties":null}})";
  Result<Mapping> m =
      from_text<Mapping>(R"({"id":"m","target":"Master","priority":1,)" + states + R"(,"enabled":false})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->name, "");
  EXPECT_FALSE(m->conflict_group);
  EXPECT_EQ(m->states.off.method, Method::Post);
  EXPECT_FALSE(m->states.off.body);
  EXPECT_TRUE(m->states.off.properties.is_null());
  EXPECT_EQ(m->states.on.method, Method::Put);
  // Declared order for records, sorted keys for maps and free-form values, absent optionals left out.
  EXPECT_EQ(
      to_compact(*m),
      R"({"id":"m","name":"","target":"Master","priority":1,"states":{"off":{"apiUrl":"a","method":"POST","headers":{},"properties":null},)"
      R"("on":{"apiUrl":"b","method":"PUT","headers":{"a":"1","b":"3"},"body":{"y":[1.0],"z":1},"properties":null}},"enabled":false})");

  Result<Mapping> with_null_group = from_text<Mapping>(
      R"({"id":"m","conflictGroup":null,"target":"All","priority":1,)" + states + R"(,"enabled":true})");
  ASSERT_TRUE(with_null_group);
  EXPECT_FALSE(with_null_group->conflict_group);
  Result<Mapping> with_empty_group = from_text<Mapping>(
      R"({"id":"m","conflictGroup":"","target":"All","priority":1,)" + states + R"(,"enabled":true})");
  ASSERT_TRUE(with_empty_group);
  EXPECT_EQ(with_empty_group->conflict_group, std::optional<std::string>(""));

  // A default covers only an absent key: null is read by the member's own type.
  EXPECT_EQ(from_text<Mapping>(R"({"name":null})").error().display(),
            "invalid type: null, expected a string at line 1 column 12");
  EXPECT_EQ(from_text<State>(R"({"apiUrl":"a","method":null})").error().display(),
            "expected value at line 1 column 24");
  EXPECT_EQ(from_text<State>(R"({"apiUrl":"a","headers":{"x":1}})").error().display(),
            "invalid type: integer `1`, expected a string at line 1 column 30");
}

TEST(RecordTest, EnumerationsNameTheirValues) {
  const MessageCase rows[] = {
      {"Unknown", R"({"apiUrl":"a","method":"GET"})",
       "unknown variant `GET`, expected one of `POST`, `PUT`, `PATCH` at line 1 column 28"},
      {"CaseMatters", R"({"apiUrl":"a","method":"post"})",
       "unknown variant `post`, expected one of `POST`, `PUT`, `PATCH` at line 1 column 29"},
      {"UnitValueMustBeNull", R"({"apiUrl":"a","method":{"PUT":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 31"},
      {"Number", R"({"apiUrl":"a","method":1})", "expected value at line 1 column 24"},
      // The object form names exactly one value.
      {"TwoKeysInObjectForm", R"({"apiUrl":"a","method":{"PUT":null,"PATCH":null}})",
       "expected `}` at line 1 column 42"},
      {"EmptyObjectForm", R"({"apiUrl":"a","method":{}})", "expected value at line 1 column 25"},
  };
  for (const MessageCase& row : rows) {
    Result<State> r = from_text<State>(row.text);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().display(), row.expected) << row.name;
  }
  Result<State> unit = from_text<State>(R"({"apiUrl":"a","method":{"PATCH":null}})");
  ASSERT_TRUE(unit) << unit.error().display();
  EXPECT_EQ(unit->method, Method::Patch);
  EXPECT_EQ(from_text<Target>(R"("master")").error().message,
            "unknown variant `master`, expected `Master` or `All`");
}

TEST(RecordTest, RequestBodyFailuresCarryTheirPath) {
  const std::string good =
      R"({"id":"m","target":"All","priority":1,"states":{"off":{"apiUrl":"a"},"on":{"apiUrl":"b"}},"enabled":true})";
  const MessageCase rows[] = {
      {"NestedEnum",
       "[" + good +
           R"(,{"id":"m","target":"All","priority":1,"states":{"off":{"apiUrl":"a"},"on":{"apiUrl":"b","method":"GET"}},"enabled":true}])",
       "[1].states.on.method: unknown variant `GET`, expected one of `POST`, `PUT`, `PATCH`"},
      {"HeaderValue", R"([{"states":{"off":{"apiUrl":"a","headers":{"x-a":5}}}}])",
       "[0].states.off.headers.x-a: invalid type: integer `5`, expected a string"},
      {"MissingKeyAtItsRecord", R"([{"id":"m"}])", "[0]: missing field `target`"},
      {"DuplicateKeyAtItsRecord", R"([{"id":"m","id":"m"}])", "[0]: duplicate field `id`"},
      {"BodyAsAWhole", R"({"id":"m"})", "invalid type: map, expected a sequence"},
  };
  for (const MessageCase& row : rows) {
    Result<std::vector<Mapping>> r = from_text<std::vector<Mapping>>(row.text, kRequestBodyReadOptions);
    ASSERT_FALSE(r) << row.name;
    std::string text = r.error().path.empty() ? r.error().message : r.error().path + ": " + r.error().message;
    EXPECT_EQ(text, row.expected) << row.name;
    EXPECT_EQ(r.error().display_with_path(), text + " at line 1 column " + std::to_string(r.error().column));
  }
}

TEST(RecordTest, VariantTagMayStandAnywhereAndIsWrittenFirst) {
  Result<Graph> first =
      from_text<Graph>(R"({"schemaVersion":1,"nodes":[{"nodeType":"trigger","id":"t","kind":"button"},)"
                       R"({"id":"a","priority":-5,"label":"x","enabled":true,"nodeType":"action"}]})");
  ASSERT_TRUE(first) << first.error().display();
  Result<Graph> last =
      from_text<Graph>(R"({"schemaVersion":1,"nodes":[{"id":"t","kind":"button","nodeType":"trigger"},)"
                       R"({"nodeType":"action","id":"a","priority":-5,"enabled":true}]})");
  ASSERT_TRUE(last);
  const std::string expected =
      R"({"schemaVersion":1,"nodes":[{"nodeType":"trigger","id":"t","kind":"button","source_id":null,"config":null},)"
      R"({"nodeType":"action","id":"a","priority":-5,"enabled":true}]})";
  EXPECT_EQ(to_compact(*first), expected);
  EXPECT_EQ(to_compact(*last), expected);
  Result<Graph> again = from_text<Graph>(to_pretty(*first));
  ASSERT_TRUE(again);
  EXPECT_EQ(to_compact(*again), expected);
}

TEST(RecordTest, VariantFailuresNameTheNodeOrItsTag) {
  struct Row {
    const char* name;
    std::string node;
    std::string expected;  // path: message at position
  };
  // The graph's text before the node is 28 bytes long: failures at the node's end add its length.
  const std::string head = R"({"schemaVersion":1,"nodes":[)";
  const Row rows[] = {
      {"NoTag", R"({"id":"x","kind":5})", "nodes[0]: missing field `nodeType` at line 1 column 47"},
      {"UnknownTag", R"({"nodeType":"Trigger"})",
       "nodes[0].nodeType: unknown variant `Trigger`, expected `trigger` or `action` at line 1 column 49"},
      {"TagNotAString", R"({"nodeType":1})",
       "nodes[0].nodeType: invalid type: integer `1`, expected variant identifier at line 1 column 41"},
      {"TwoTags", R"({"nodeType":"action","nodeType":"action"})",
       "nodes[0]: duplicate field `nodeType` at line 1 column 59"},
      {"MemberTypeAtNodeEnd", R"({"kind":"b","id":7,"nodeType":"trigger"})",
       "nodes[0]: invalid type: integer `7`, expected a string at line 1 column 68"},
      {"MissingMemberAtNodeEnd", R"({"nodeType":"action","id":"a","enabled":true})",
       "nodes[0]: missing field `priority` at line 1 column 73"},
      {"DuplicateMemberAtNodeEnd", R"({"nodeType":"trigger","id":"a","id":"a","kind":"k"})",
       "nodes[0]: duplicate field `id` at line 1 column 79"},
      {"SyntaxInMember", R"({"nodeType":"trigger","config":[1,]})",
       "nodes[0].config: trailing comma at line 1 column 63"},
      {"NotAnObject", R"("x")",
       "nodes[0]: invalid type: string \"x\", expected internally tagged enum Node at line 1 column 31"},
  };
  for (const Row& row : rows) {
    Result<Graph> r = from_text<Graph>(head + row.node + "]}", kRequestBodyReadOptions);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().display_with_path(), row.expected) << row.name;
  }
}

TEST(RecordTest, ReadsFromAParsedValueWithTheSameRules) {
  Result<Value> v =
      parse(R"({"schemaVersion":1,"nodes":[{"id":"t","kind":"k","nodeType":"trigger","source_id":"b"}]})");
  ASSERT_TRUE(v);
  Result<Graph> g = from_value<Graph>(*v);
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(std::get<Trigger>(g->nodes[0]).source_id, std::optional<std::string>("b"));
  EXPECT_EQ(to_value(*g), Value(Object{{"schemaVersion", 1},
                                       {"nodes", Array{Object{{"nodeType", "trigger"},
                                                              {"id", "t"},
                                                              {"kind", "k"},
                                                              {"source_id", "b"},
                                                              {"config", nullptr}}}}}));

  Result<Value> bad = parse(R"({"schemaVersion":1.0,"nodes":[]})");
  ASSERT_TRUE(bad);
  Result<Graph> failed = from_value<Graph>(*bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(from_value<Graph>(Value(Object{{"nodes", Array{}}})).error().display(),
            "missing field `schemaVersion`");
}

TEST(RecordTest, CustomFieldsReadAndWriteThroughTheirFunctions) {
  Result<Lane> lane = from_text<Lane>(R"({"updated":null,"created":"t5"})");
  ASSERT_TRUE(lane) << lane.error().display();
  EXPECT_EQ(lane->created.seconds, 5u);
  EXPECT_FALSE(lane->updated);
  EXPECT_EQ(to_compact(*lane), R"({"created":"t5"})");
  Result<Lane> both = from_text<Lane>(R"(["t1","t2"])");
  ASSERT_TRUE(both);
  EXPECT_EQ(to_compact(*both), R"({"created":"t1","updated":"t2"})");
  EXPECT_EQ(from_text<Lane>(R"({"created":"x"})").error().display(),
            "stamp must start with t at line 1 column 14");
  EXPECT_EQ(from_text<Lane>(R"({"created":1})").error().display(),
            "invalid type: integer `1`, expected a stamp string at line 1 column 12");
  EXPECT_EQ(from_text<Lane>(R"({"updated":"t1"})").error().display(),
            "missing field `created` at line 1 column 16");
}

TEST(RecordTest, RecordNestingIsBoundedByTheReadLimit) {
  // A free-form member deeper than the limit fails, counting the record's own object.
  std::string deep = R"({"apiUrl":"a","properties":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(from_text<State>(deep, kRequestBodyReadOptions).error().message, "recursion limit exceeded");
  EXPECT_TRUE(from_text<State>(deep, kDocumentReadOptions));
}

}  // namespace
}  // namespace qm::json::testing_records
