/*
 * Tests reading a ButtonMapping from JSON text through json::from_text and
 * read_mapping_list_request_body. Each case starts from a fresh copy of full_mapping(), changes it
 * with a set or erase edit, writes it as compact text and reads it back. The parameterized tables
 * cover defaults for absent or null keys, exact error messages, the positional array form with its
 * length rules, and the error paths reported for request bodies. The later tests cover duplicate
 * keys, nesting depth, the order of mappings and the enum texts.
 */
#include "domain/button_mapping.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::domain {
namespace {

// A mapping that uses every field, as an author's client would send it.
json::Object full_mapping() {
  // Header and body keys are written out of alphabetical order, so the read test shows that
  // headers come back as a sorted std::map and that the body equals an object written in the other
  // order.
  const json::Value state_off = json::Object{
      {"apiUrl", "http://127.0.0.1:9000/off"},
      {"method", "PUT"},
      {"headers", json::Object{{"x-b", "2"}, {"x-a", "1"}}},
      {"body", json::Object{{"b", 1}, {"a", 2}}},
      {"properties", json::Object{{"visible", false}}},
  };
  // The "on" state has an empty header object, a null body (read as no body) and an array for
  // properties, so every state field is covered in a second shape.
  const json::Value state_on = json::Object{
      {"apiUrl", "https://127.0.0.1:9000/on"},
      {"method", "PATCH"},
      {"headers", json::Object{}},
      {"body", nullptr},
      {"properties", json::Array{1, 2.5, "x"}},
  };
  // The createdAtUtc value carries a +02:00 offset and updatedAtUtc carries a millisecond
  // fraction, so reading checks both the offset conversion and the kept fraction; priority is
  // negative to show a signed value.
  return json::Object{
      {"mappingUuid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"name", "Lamp on"},
      {"buttonUuid", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"targetObjectId", "lamp-1"},
      {"effectKind", "visibility"},
      {"enabled", true},
      {"target", "Master"},
      {"states", json::Object{{"off", state_off}, {"on", state_on}}},
      {"transitions",
       json::Object{{"off", json::Object{{"durationMs", 250}, {"delayMs", 0}, {"easing", "ease"}}},
                    {"on", json::Object{{"durationMs", 0}, {"delayMs", 40}, {"easing", "linear"}}}}},
      {"priority", -5},
      {"conflictGroup", "lights"},
      {"createdAtUtc", "2026-03-01T10:00:00+02:00"},
      {"updatedAtUtc", "2026-03-01T08:00:00.120Z"},
  };
}

using Edit = std::function<void(json::Object&)>;

// Builds a new full mapping on every call, so an edit never leaks into another case, then returns
// the compact text that the readers get.
std::string mapping_text(const Edit& edit) {
  json::Object mapping = full_mapping();
  edit(mapping);
  return json::write_compact(mapping);
}

// Returns an edit that walks every key but the last as a nested object, then adds or replaces the
// last key. Every key before the last must already name an object in the mapping. Example:
// set({"states", "on", "method"}, "GET") goes into states, then into on, then assigns method.
// Because the last key is inserted when it is absent, set can also add a new key such as
// "Priority".
Edit set(std::initializer_list<std::string_view> path, json::Value value) {
  std::vector<std::string_view> keys(path);
  return [keys, value](json::Object& m) {
    json::Object* at = &m;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) at = &at->find(keys[i])->as_object();
    at->insert_or_assign(std::string(keys.back()), value);
  };
}

// Returns an edit that takes the same walk as set and removes the last key from the object it
// reaches.
Edit erase(std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys(path);
  return [keys](json::Object& m) {
    json::Object* at = &m;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) at = &at->find(keys[i])->as_object();
    at->erase(keys.back());
  };
}

// Reads the unedited mapping and compares every field with the value full_mapping() wrote.
TEST(ButtonMappingReadTest, ReadsEveryFieldOfTheObjectForm) {
  const auto read = json::from_text<ButtonMapping>(mapping_text([](json::Object&) {}));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->mapping_uuid.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(read->name, "Lamp on");
  EXPECT_EQ(read->button_uuid.to_string(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(read->target_object_id, "lamp-1");
  EXPECT_EQ(read->effect_kind, EffectKind::Visibility);
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(read->target, MappingTarget::Master);
  EXPECT_EQ(read->states.off.method, EffectHttpMethod::Put);
  // The headers were written x-b first, but the map orders them x-a, x-b.
  EXPECT_EQ(read->states.off.headers, (std::map<std::string, std::string>{{"x-a", "1"}, {"x-b", "2"}}));
  EXPECT_EQ(read->states.off.body, json::Value(json::Object{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(read->states.on.method, EffectHttpMethod::Patch);
  EXPECT_EQ(read->states.on.body, std::nullopt);
  EXPECT_EQ(read->states.on.properties, json::Value(json::Array{1, 2.5, "x"}));
  EXPECT_EQ(read->transitions.off, (TransitionSpec{250, 0, "ease"}));
  EXPECT_EQ(read->transitions.on, (TransitionSpec{0, 40, "linear"}));
  EXPECT_EQ(read->priority, -5);
  EXPECT_EQ(read->conflict_group, "lights");
  // Any UTC offset is converted to UTC.
  ASSERT_TRUE(read->created_at_utc);
  // Worked example: 10:00:00 at +02:00 is 08:00:00 in UTC.
  EXPECT_EQ(text::format_rfc3339(*read->created_at_utc), "2026-03-01T08:00:00Z");
  // The .120 fraction is kept when formatting. The whole-second created time above prints with no
  // fraction.
  EXPECT_EQ(text::format_rfc3339(read->updated_at_utc), "2026-03-01T08:00:00.120Z");
}

// One default case: name is the gtest suffix, edit changes the full mapping, and check asserts on
// the mapping that was read.
struct DefaultCase {
  std::string name;
  Edit edit;
  std::function<void(const ButtonMapping&)> check;
};
// Lets gtest print a failing case by its name instead of as raw bytes of a struct holding
// std::function values.
void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class ButtonMappingDefaultTest : public ::testing::TestWithParam<DefaultCase> {};

// Every default case has to read successfully before its check runs.
TEST_P(ButtonMappingDefaultTest, TakesTheDefaultOrNone) {
  const auto read = json::from_text<ButtonMapping>(mapping_text(GetParam().edit));
  ASSERT_TRUE(read) << read.error().display();
  GetParam().check(*read);
}

// Absent and null are not always the same here. A null or absent conflictGroup gives none, but an
// empty string stays a group. A null name fails in the failure table, while an absent name reads
// as empty.
INSTANTIATE_TEST_SUITE_P(
    Fields, ButtonMappingDefaultTest,
    ::testing::Values(
        DefaultCase{"AbsentNameIsEmpty", erase({"name"}),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.name, ""); }},
        DefaultCase{"AbsentConflictGroupIsNone", erase({"conflictGroup"}),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.conflict_group, std::nullopt); }},
        DefaultCase{"NullConflictGroupIsNone", set({"conflictGroup"}, nullptr),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.conflict_group, std::nullopt); }},
        DefaultCase{
            "EmptyConflictGroupIsAGroup", set({"conflictGroup"}, ""),
            [](const ButtonMapping& m) { EXPECT_EQ(m.conflict_group, std::optional<std::string>("")); }},
        DefaultCase{"AbsentCreatedAtIsNone", erase({"createdAtUtc"}),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.created_at_utc, std::nullopt); }},
        DefaultCase{"NullCreatedAtIsNone", set({"createdAtUtc"}, nullptr),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.created_at_utc, std::nullopt); }},
        DefaultCase{"AbsentMethodIsPost", erase({"states", "off", "method"}),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.states.off.method, EffectHttpMethod::Post); }},
        DefaultCase{"AbsentHeadersAreEmpty", erase({"states", "off", "headers"}),
                    [](const ButtonMapping& m) { EXPECT_TRUE(m.states.off.headers.empty()); }},
        DefaultCase{"AbsentBodyIsNone", erase({"states", "off", "body"}),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.states.off.body, std::nullopt); }},
        DefaultCase{"AbsentPropertiesAreNull", erase({"states", "off", "properties"}),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.states.off.properties, json::Value()); }},
        DefaultCase{"NullPropertiesStayNull", set({"states", "off", "properties"}, nullptr),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.states.off.properties, json::Value()); }},
        DefaultCase{"CapitalHexUuidReads", set({"mappingUuid"}, "0F8FAD5B-D9CB-469F-A165-70867728950E"),
                    [](const ButtonMapping& m) {
                      // Capital hex is accepted, and to_string gives it back in lower case.
                      EXPECT_EQ(m.mapping_uuid.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
                    }},
        DefaultCase{"UuidInBracesReads", set({"buttonUuid"}, "{7c9e6679-7425-40de-944b-e07fc1f90ae7}"),
                    [](const ButtonMapping& m) {
                      // A UUID in braces is accepted, and to_string gives it back without the
                      // braces.
                      EXPECT_EQ(m.button_uuid.to_string(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
                    }},
        DefaultCase{
            "SmallestPriorityReads", set({"priority"}, std::numeric_limits<std::int64_t>::min()),
            [](const ButtonMapping& m) { EXPECT_EQ(m.priority, std::numeric_limits<std::int64_t>::min()); }},
        DefaultCase{"LargestDurationReads",
                    set({"transitions", "on", "durationMs"}, std::numeric_limits<std::uint64_t>::max()),
                    [](const ButtonMapping& m) {
                      // durationMs holds the full unsigned 64-bit range.
                      EXPECT_EQ(m.transitions.on.duration_ms, std::numeric_limits<std::uint64_t>::max());
                    }},
        DefaultCase{"UnitVariantObjectReads", set({"effectKind"}, json::Object{{"custom", nullptr}}),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.effect_kind, EffectKind::Custom); }},
        DefaultCase{"KeyDifferingOnlyInCaseIsPassedOver", set({"Priority"}, "not a number"),
                    [](const ButtonMapping& m) { EXPECT_EQ(m.priority, -5); }}),
    [](const auto& info) { return info.param.name; });

// The message is compared without its position, and the test checks on its own that a position
// exists.
struct FailureCase {
  std::string name;
  Edit edit;
  std::string message;  // without the position
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ButtonMappingFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The message has to match exactly, and the error has to carry a position.
TEST_P(ButtonMappingFailureTest, FailsWithItsMessage) {
  const auto read = json::from_text<ButtonMapping>(mapping_text(GetParam().edit));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, GetParam().message);
  EXPECT_TRUE(read.error().has_position());
}

// All eight accepted effect kinds, in the order the error message lists them.
const std::string kEffectKinds =
    "expected one of `visibility`, `transform`, `scale`, `appearance`, `animation`, `physics`, `audio`, "
    "`custom`";
const std::string kMethods = "expected one of `POST`, `PUT`, `PATCH`";

// Null is not read alike across fields. A null name is a type error, a null method gives only
// "expected value", and null headers are a type error naming a map. Numbers must fit the field's
// exact type: 1.0 is not an i64, and 2^64−1 is above the i64 range. An array that is too short for
// a struct reports its length, and one that is too long reports trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Fields, ButtonMappingFailureTest,
    ::testing::Values(
        FailureCase{"NullNameIsATypeError", set({"name"}, nullptr), "invalid type: null, expected a string"},
        FailureCase{"NullMethodFails", set({"states", "on", "method"}, nullptr), "expected value"},
        FailureCase{"NullHeadersFail", set({"states", "on", "headers"}, nullptr),
                    "invalid type: null, expected a map"},
        FailureCase{"MissingUpdatedAt", erase({"updatedAtUtc"}), "missing field `updatedAtUtc`"},
        FailureCase{"FirstMissingInDeclaredOrder",
                    [](json::Object& m) {
                      // The keys are erased in an order different from their field order. The
                      // error still names buttonUuid because it comes before priority and
                      // updatedAtUtc in the field order that the array form also uses.
                      m.erase("priority");
                      m.erase("updatedAtUtc");
                      m.erase("buttonUuid");
                    },
                    "missing field `buttonUuid`"},
        FailureCase{"MissingEasing", erase({"transitions", "off", "easing"}), "missing field `easing`"},
        FailureCase{"MissingOnState", erase({"states", "on"}), "missing field `on`"},
        FailureCase{"EffectKindInCapitals", set({"effectKind"}, "Visibility"),
                    "unknown variant `Visibility`, " + kEffectKinds},
        FailureCase{"MethodGet", set({"states", "on", "method"}, "GET"),
                    "unknown variant `GET`, " + kMethods},
        FailureCase{"MethodInLowerCase", set({"states", "on", "method"}, "post"),
                    "unknown variant `post`, " + kMethods},
        FailureCase{"TargetInLowerCase", set({"target"}, "master"),
                    "unknown variant `master`, expected `Master` or `All`"},
        FailureCase{"EffectKindNumber", set({"effectKind"}, 3), "expected value"},
        FailureCase{"UnitVariantWithValue", set({"effectKind"}, json::Object{{"custom", 1}}),
                    "invalid type: integer `1`, expected unit"},
        FailureCase{"PriorityWithFraction", set({"priority"}, 1.0),
                    "invalid type: floating point `1.0`, expected i64"},
        FailureCase{"PriorityAboveRange", set({"priority"}, std::numeric_limits<std::uint64_t>::max()),
                    "invalid value: integer `18446744073709551615`, expected i64"},
        FailureCase{"NegativeDuration", set({"transitions", "off", "durationMs"}, -1),
                    "invalid value: integer `-1`, expected u64"},
        FailureCase{"EnabledAsText", set({"enabled"}, "yes"),
                    "invalid type: string \"yes\", expected a boolean"},
        FailureCase{"HeaderValueNumber", set({"states", "off", "headers"}, json::Object{{"x-a", 5}}),
                    "invalid type: integer `5`, expected a string"},
        FailureCase{"UuidNumber", set({"mappingUuid"}, 5),
                    "invalid type: integer `5`, expected a formatted UUID string"},
        FailureCase{"UuidShort", set({"mappingUuid"}, "0f8fad5b"),
                    "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 8"},
        FailureCase{"TimeNumber", set({"updatedAtUtc"}, 5),
                    "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        FailureCase{"StateAsText", set({"states", "off"}, "x"),
                    "invalid type: string \"x\", expected struct EffectState"},
        FailureCase{"StatesArrayTooShort", set({"states"}, json::Array{json::Object{{"apiUrl", ""}}}),
                    "invalid length 1, expected struct BinaryEffectStates with 2 elements"},
        FailureCase{"TransitionArrayTooLong", set({"transitions", "off"}, json::Array{1, 2, "ease", 4}),
                    "trailing characters"}),
    [](const auto& info) { return info.param.name; });

// The message for an unreadable time string is whatever text::parse_rfc3339 reports, so the test
// compares with the parser's own error instead of a fixed text.
TEST(ButtonMappingReadTest, TimeTextThatIsNotADateTimeFailsWithTheParsersReason) {
  const auto read = json::from_text<ButtonMapping>(mapping_text(set({"updatedAtUtc"}, "yesterday")));
  ASSERT_FALSE(read);
  const auto reason = text::parse_rfc3339("yesterday");
  ASSERT_FALSE(reason);
  EXPECT_EQ(read.error().message, reason.error());
}

TEST(ButtonMappingReadTest, DuplicateKeyFailsEvenWithTheSameValue) {
  std::string text = mapping_text([](json::Object&) {});
  // Index 1 is just after the opening brace of the compact text, so priority appears twice with
  // the same value −5, and reading still fails.
  text.insert(1, R"("priority":-5,)");
  const auto read = json::from_text<ButtonMapping>(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "duplicate field `priority`");
}

// Inside the headers map a repeated name is not an error, and the later value wins, unlike a
// repeated struct field.
TEST(ButtonMappingReadTest, RepeatedHeaderNameKeepsTheLastValue) {
  // Only apiUrl is given, so every other EffectState field takes its default.
  const std::string text = R"({"apiUrl":"","headers":{"x-a":"1","x-a":"2"}})";
  const auto read = json::from_text<EffectState>(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->headers, (std::map<std::string, std::string>{{"x-a", "2"}}));
}

// A JSON array holding the field values in field order reads to the same mapping as the object
// form.
TEST(ButtonMappingReadTest, ArrayFormReadsLikeTheObjectForm) {
  const json::Object object = full_mapping();
  const auto from_object = json::from_text<ButtonMapping>(json::write_compact(object));
  ASSERT_TRUE(from_object);

  // This key order has to match the field order of ButtonMapping, because the array form is read
  // by position.
  json::Array values;
  for (const char* key :
       {"mappingUuid", "name", "buttonUuid", "targetObjectId", "effectKind", "enabled", "target", "states",
        "transitions", "priority", "conflictGroup", "createdAtUtc", "updatedAtUtc"}) {
    values.push_back(*object.find(key));
  }
  const auto from_array = json::from_text<ButtonMapping>(json::write_compact(values));
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_EQ(*from_array, *from_object);
}

// values counts how many leading field values of the array form are written.
struct ArrayLengthCase {
  std::string name;
  std::size_t values;  // leading values of the array form kept
  std::string message;
};
void PrintTo(const ArrayLengthCase& c, std::ostream* os) { *os << c.name; }

class ButtonMappingArrayLengthTest : public ::testing::TestWithParam<ArrayLengthCase> {};

TEST_P(ButtonMappingArrayLengthTest, NamesTheFirstFieldWithoutDefault) {
  const json::Object object = full_mapping();
  std::vector<const char*> keys{
      "mappingUuid", "name",        "buttonUuid", "targetObjectId", "effectKind",   "enabled",     "target",
      "states",      "transitions", "priority",   "conflictGroup",  "createdAtUtc", "updatedAtUtc"};
  json::Array values;
  // The modulo wraps to mappingUuid, so a count of 14 adds a fourteenth value beyond the 13
  // fields.
  for (std::size_t i = 0; i < GetParam().values; ++i) values.push_back(*object.find(keys[i % keys.size()]));
  const auto read = json::from_text<ButtonMapping>(json::write_compact(values));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, GetParam().message);
}

// The reported length counts the fields passed over, including a defaulted one. With 1 value,
// mappingUuid is read, name takes its default and buttonUuid has none, so the error says 2. With
// 12 values, updatedAtUtc is missing, so it says 12.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ButtonMappingArrayLengthTest,
    ::testing::Values(ArrayLengthCase{"OnlyTheUuidSkipsTheDefaultedName", 1,
                                      "invalid length 2, expected struct ButtonMapping with 13 elements"},
                      ArrayLengthCase{"WithoutUpdatedAt", 12,
                                      "invalid length 12, expected struct ButtonMapping with 13 elements"},
                      ArrayLengthCase{"OneValueTooMany", 14, "trailing characters"}),
    [](const auto& info) { return info.param.name; });

// MappingSet needs both the published and draft keys. A scalar is rejected as a type error, and
// two empty lists equal a default MappingSet.
TEST(ButtonMappingReadTest, MappingSetNeedsBothLists) {
  const auto missing = json::from_text<MappingSet>(R"({"draft":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `published`");
  const auto scalar = json::from_text<MappingSet>("7");
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().message, "invalid type: integer `7`, expected struct MappingSet");
  const auto empty = json::from_text<MappingSet>(R"({"published":[],"draft":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MappingSet{});
}

// ---- request bodies --------------------------------------------------------------------------

std::string body_of(std::initializer_list<std::string> mappings) {
  // A comma is added only once the body holds more than "[". Example: {"A", "B"} gives "[A,B]".
  std::string body = "[";
  for (const std::string& m : mappings) body += (body.size() > 1 ? "," : "") + m;
  return body + "]";
}

// path is where the failure is reported, such as "[1].states.on.method". It is empty when the
// top-level value is wrong.
struct BodyCase {
  std::string name;
  std::string body;
  std::string path;
  std::string message;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class MappingRequestBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(MappingRequestBodyTest, LocatesTheFailure) {
  const auto read = read_mapping_list_request_body(GetParam().body);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().path, GetParam().path);
  EXPECT_EQ(read.error().message, GetParam().message);
  const std::string prefix =
      GetParam().path.empty() ? GetParam().message : GetParam().path + ": " + GetParam().message;
  EXPECT_EQ(read.error().display_with_path().rfind(prefix + " at line 1 column ", 0), 0u)
      << read.error().display_with_path();
}

// A missing key is reported at the object that lacks it, not at the key. A wrong header value is
// reported with the header name as the last path part.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MappingRequestBodyTest,
    ::testing::Values(
        BodyCase{"MethodOfSecondMappingsOnState",
                 body_of({mapping_text([](json::Object&) {}),
                          mapping_text(set({"states", "on", "method"}, "GET"))}),
                 "[1].states.on.method", "unknown variant `GET`, " + kMethods},
        BodyCase{"HeaderValueOfFirstMapping",
                 body_of({mapping_text(set({"states", "off", "headers"}, json::Object{{"x-a", 5}}))}),
                 "[0].states.off.headers.x-a", "invalid type: integer `5`, expected a string"},
        BodyCase{"MissingKeyAtTheMapping", body_of({mapping_text(erase({"targetObjectId"}))}), "[0]",
                 "missing field `targetObjectId`"},
        BodyCase{"MissingKeyAtTheTransition",
                 body_of({mapping_text(erase({"transitions", "off", "delayMs"}))}), "[0].transitions.off",
                 "missing field `delayMs`"},
        BodyCase{"ObjectInsteadOfArray", mapping_text([](json::Object&) {}), "",
                 "invalid type: map, expected a sequence"}),
    [](const auto& info) { return info.param.name; });

// A duplicate key is reported at its record, "[0]", not at the key itself.
TEST(MappingRequestBodyReadTest, DuplicateKeyIsLocatedAtItsRecord) {
  std::string mapping = mapping_text([](json::Object&) {});
  mapping.insert(1, R"("priority":-5,)");
  const auto read = read_mapping_list_request_body(body_of({mapping}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().path, "[0]");
  EXPECT_EQ(read.error().message, "duplicate field `priority`");
}

TEST(MappingRequestBodyReadTest, NestingOf127LevelsReadsAnd128Fail) {
  // The body's array is level 1, the mapping 2, states 3, the state 4, its properties from 5.
  const auto body = [](std::size_t depth) {
    // The "@" string is only a marker, which is replaced below by nested empty arrays.
    std::string text = body_of({mapping_text(set({"states", "off", "properties"}, "@"))});
    const std::size_t at = text.find("\"@\"");
    // Worked example: body(127) writes 123 opening and 123 closing brackets, so the innermost
    // array sits at level 127. body(128) reaches level 128 and fails.
    text.replace(at, 3, std::string(depth - 4, '[') + std::string(depth - 4, ']'));
    return text;
  };
  const auto ok = read_mapping_list_request_body(body(127));
  EXPECT_TRUE(ok) << ok.error().display();
  const auto deep = read_mapping_list_request_body(body(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// Mappings come back in the order the body lists them.
TEST(MappingRequestBodyReadTest, ReadsEveryMappingInOrder) {
  const auto read = read_mapping_list_request_body(
      body_of({mapping_text([](json::Object&) {}), mapping_text(set({"name"}, "second"))}));
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "Lamp on");
  EXPECT_EQ((*read)[1].name, "second");
}

// Each kind has a lower-case text that JSON reads back to the same kind, and a capitalized display
// name.
TEST(EffectKindTest, TextsAndDisplayNames) {
  const std::vector<std::tuple<EffectKind, std::string, std::string>> kinds{
      {EffectKind::Visibility, "visibility", "Visibility"},
      {EffectKind::Transform, "transform", "Transform"},
      {EffectKind::Scale, "scale", "Scale"},
      {EffectKind::Appearance, "appearance", "Appearance"},
      {EffectKind::Animation, "animation", "Animation"},
      {EffectKind::Physics, "physics", "Physics"},
      {EffectKind::Audio, "audio", "Audio"},
      {EffectKind::Custom, "custom", "Custom"},
  };
  for (const auto& [kind, text, display] : kinds) {
    EXPECT_EQ(effect_kind_text(kind), text);
    EXPECT_EQ(effect_kind_display_name(kind), display);
    const auto read = json::from_text<EffectKind>("\"" + text + "\"");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, kind);
  }
  EXPECT_EQ(mapping_target_text(MappingTarget::All), "All");
  EXPECT_EQ(effect_http_method_text(EffectHttpMethod::Patch), "PATCH");
}

}  // namespace
}  // namespace qm::domain
