#include "domain/button_mapping_output.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "support/parsed_values.hpp"

namespace qm::domain {
namespace {

using qm::test::time;
using qm::test::uuid;

ButtonMapping lamp_mapping() {
  ButtonMapping m;
  m.mapping_uuid = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  m.name = "Lamp on";
  m.button_uuid = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  m.target_object_id = "lamp-1";
  m.effect_kind = EffectKind::Visibility;
  m.enabled = true;
  m.target = MappingTarget::Master;
  m.states.off.api_url = "http://127.0.0.1:9000/off";
  m.states.off.method = EffectHttpMethod::Put;
  m.states.off.headers = {{"x-b", "2"}, {"x-a", "1"}};
  m.states.off.body = json::Object{{"b", 1}, {"a", 2}};
  m.states.off.properties = json::Object{{"visible", false}};
  m.states.on.api_url = "https://127.0.0.1:9000/on";
  m.states.on.method = EffectHttpMethod::Patch;
  m.states.on.properties = json::Array{1, 2.5, "x"};
  m.transitions.off = {250, 0, "ease"};
  m.transitions.on = {0, 40, "linear"};
  m.priority = -5;
  m.conflict_group = "lights";
  m.created_at_utc = time("2026-03-01T08:00:00Z");
  m.updated_at_utc = time("2026-03-01T08:00:00.120Z");
  return m;
}

// No conflict group, no creation time, states without body or properties.
ButtonMapping bare_mapping() {
  ButtonMapping m;
  m.mapping_uuid = uuid("00000000-0000-4000-8000-000000000001");
  m.button_uuid = uuid("00000000-0000-4000-8000-000000000002");
  m.target_object_id = "door";
  m.effect_kind = EffectKind::Custom;
  m.target = MappingTarget::All;
  m.states.on.method = EffectHttpMethod::Patch;
  m.transitions.off = {std::numeric_limits<std::uint64_t>::max(), 0, "ease-in"};
  m.transitions.on = {1, 2, ""};
  m.priority = 0;
  m.updated_at_utc = time("2026-03-01T08:00:00Z");
  return m;
}

const std::string kLampResponse =
    R"({"mappingUuid":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Lamp on",)"
    R"("buttonUuid":"7c9e6679-7425-40de-944b-e07fc1f90ae7","targetObjectId":"lamp-1","effectKind":"visibility",)"
    R"("enabled":true,"target":"Master","states":{"off":{"apiUrl":"http://127.0.0.1:9000/off","method":"PUT",)"
    R"("headers":{"x-a":"1","x-b":"2"},"body":{"a":2,"b":1},"properties":{"visible":false}},)"
    R"("on":{"apiUrl":"https://127.0.0.1:9000/on","method":"PATCH","headers":{},"body":null,)"
    R"("properties":[1,2.5,"x"]}},"transitions":{"off":{"durationMs":250,"delayMs":0,"easing":"ease"},)"
    R"("on":{"durationMs":0,"delayMs":40,"easing":"linear"}},"priority":-5,"conflictGroup":"lights",)"
    R"("createdAtUtc":"2026-03-01T08:00:00Z","updatedAtUtc":"2026-03-01T08:00:00.120Z"})";

const std::string kBareResponse =
    R"({"mappingUuid":"00000000-0000-4000-8000-000000000001","name":"",)"
    R"("buttonUuid":"00000000-0000-4000-8000-000000000002","targetObjectId":"door","effectKind":"custom",)"
    R"("enabled":false,"target":"All","states":{"off":{"apiUrl":"","method":"POST","headers":{},"body":null,)"
    R"("properties":null},"on":{"apiUrl":"","method":"PATCH","headers":{},"body":null,"properties":null}},)"
    R"("transitions":{"off":{"durationMs":18446744073709551615,"delayMs":0,"easing":"ease-in"},)"
    R"("on":{"durationMs":1,"delayMs":2,"easing":""}},"priority":0,"conflictGroup":null,"createdAtUtc":null,)"
    R"("updatedAtUtc":"2026-03-01T08:00:00Z"})";

const std::string kLampValue =
    R"({"buttonUuid":"7c9e6679-7425-40de-944b-e07fc1f90ae7","conflictGroup":"lights",)"
    R"("createdAtUtc":"2026-03-01T08:00:00Z","effectKind":"visibility","enabled":true,)"
    R"("mappingUuid":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Lamp on","priority":-5,)"
    R"("states":{"off":{"apiUrl":"http://127.0.0.1:9000/off","body":{"a":2,"b":1},"headers":{"x-a":"1","x-b":"2"},)"
    R"("method":"PUT","properties":{"visible":false}},"on":{"apiUrl":"https://127.0.0.1:9000/on","body":null,)"
    R"("headers":{},"method":"PATCH","properties":[1,2.5,"x"]}},"target":"Master","targetObjectId":"lamp-1",)"
    R"("transitions":{"off":{"delayMs":0,"durationMs":250,"easing":"ease"},)"
    R"("on":{"delayMs":40,"durationMs":0,"easing":"linear"}},"updatedAtUtc":"2026-03-01T08:00:00.120Z"})";

const std::string kBareValue =
    R"({"buttonUuid":"00000000-0000-4000-8000-000000000002","conflictGroup":null,"createdAtUtc":null,)"
    R"("effectKind":"custom","enabled":false,"mappingUuid":"00000000-0000-4000-8000-000000000001","name":"",)"
    R"("priority":0,"states":{"off":{"apiUrl":"","body":null,"headers":{},"method":"POST","properties":null},)"
    R"("on":{"apiUrl":"","body":null,"headers":{},"method":"PATCH","properties":null}},"target":"All",)"
    R"("targetObjectId":"door","transitions":{"off":{"delayMs":0,"durationMs":18446744073709551615,)"
    R"("easing":"ease-in"},"on":{"delayMs":2,"durationMs":1,"easing":""}},"updatedAtUtc":"2026-03-01T08:00:00Z"})";

TEST(MappingResponseFormTest, EmptyListIsEmptyArray) { EXPECT_EQ(mapping_list_response_body({}), "[]"); }

TEST(MappingResponseFormTest, WritesDeclaredOrderAndNullForNone) {
  EXPECT_EQ(mapping_list_response_body({lamp_mapping(), bare_mapping()}),
            "[" + kLampResponse + "," + kBareResponse + "]");
}

TEST(MappingValueFormTest, EmptyListIsEmptyArray) {
  json::Object view;
  add_mapping_list_member(view, "draft", {});
  EXPECT_EQ(json::write_compact(view), R"({"draft":[]})");
}

TEST(MappingValueFormTest, WritesSortedKeysAndNullForNone) {
  json::Object view;
  add_mapping_list_member(view, "published", {bare_mapping()});
  add_mapping_list_member(view, "draft", {lamp_mapping(), bare_mapping()});
  EXPECT_EQ(json::write_compact(view),
            R"({"draft":[)" + kLampValue + "," + kBareValue + R"(],"published":[)" + kBareValue + "]}");
}

TEST(MappingValueFormTest, PairsForTheTriggerGraph) {
  const ButtonMapping lamp = lamp_mapping();
  EXPECT_EQ(
      json::write_compact(effect_states_to_value(lamp.states)),
      R"({"off":{"apiUrl":"http://127.0.0.1:9000/off","body":{"a":2,"b":1},"headers":{"x-a":"1","x-b":"2"},)"
      R"("method":"PUT","properties":{"visible":false}},"on":{"apiUrl":"https://127.0.0.1:9000/on","body":null,)"
      R"("headers":{},"method":"PATCH","properties":[1,2.5,"x"]}})");
  EXPECT_EQ(
      json::write_compact(transitions_to_value(lamp.transitions)),
      R"({"off":{"delayMs":0,"durationMs":250,"easing":"ease"},"on":{"delayMs":40,"durationMs":0,"easing":"linear"}})");
}

// The value form is the record form with its keys sorted: both must agree on every value.
TEST(MappingValueFormTest, EqualsTheSortedResponseForm) {
  for (const ButtonMapping& m : {lamp_mapping(), bare_mapping()}) {
    auto parsed = json::parse(json::to_compact(m));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(button_mapping_to_value(m), *parsed);
  }
}

struct TimeCase {
  std::string written;
};
class MappingTimeFormTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(MappingTimeFormTest, WritesTheFewestFractionDigitsInBothForms) {
  ButtonMapping m = bare_mapping();
  m.updated_at_utc = time(GetParam().written);
  const std::string tail = R"("updatedAtUtc":")" + GetParam().written + "\"}";
  const std::string response = mapping_list_response_body({m});
  EXPECT_EQ(response.substr(response.size() - tail.size() - 1), tail + "]");
  const std::string value = json::write_compact(button_mapping_to_value(m));
  EXPECT_EQ(value.substr(value.size() - tail.size()), tail);
}

INSTANTIATE_TEST_SUITE_P(Times, MappingTimeFormTest,
                         ::testing::Values(TimeCase{"2026-03-01T08:00:00Z"},
                                           TimeCase{"2026-03-01T08:00:00.120Z"},
                                           TimeCase{"2026-03-01T08:00:00.000001Z"},
                                           TimeCase{"2026-03-01T08:00:00.000000001Z"}));

TEST(MappingOutputTest, HeadersGivenInDescendingOrderAreWrittenAscendingOnce) {
  const auto a = json::from_text<EffectState>(R"({"apiUrl":"","headers":{"x-b":"2","x-a":"0","x-a":"1"}})");
  const auto b = json::from_text<EffectState>(R"({"apiUrl":"","headers":{"x-a":"1","x-b":"2"}})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(json::to_compact(*a), json::to_compact(*b));
  EXPECT_EQ(json::to_compact(*a),
            R"({"apiUrl":"","method":"POST","headers":{"x-a":"1","x-b":"2"},"body":null,"properties":null})");
}

TEST(MappingOutputTest, EscapesStringsAsTheClientsExpect) {
  ButtonMapping m = bare_mapping();
  m.name = "a\"b\\c/\x01\b\t\n\f\r\xC3\xA9";
  const std::string response = mapping_list_response_body({m});
  EXPECT_NE(response.find(R"("name":"a\"b\\c/\u0001\b\t\n\f\r)"
                          "\xC3\xA9\""),
            std::string::npos)
      << response;
}

// Writing a list in any of its forms and reading it back gives the same records.
TEST(MappingOutputTest, EveryFormReadsBackToTheSameRecords) {
  const std::vector<ButtonMapping> list{lamp_mapping(), bare_mapping()};
  json::Object view;
  add_mapping_list_member(view, "draft", list);

  const std::vector<std::pair<std::string, std::string>> forms{
      {"response", mapping_list_response_body(list)},
      {"value compact", json::write_compact(*view.find("draft"))},
      {"value pretty", json::write_pretty(*view.find("draft"))},
      {"record pretty", json::to_pretty(list)},
  };
  for (const auto& [name, text] : forms) {
    const auto read = read_mapping_list_request_body(text);
    ASSERT_TRUE(read) << name << ": " << read.error().display_with_path();
    EXPECT_EQ(*read, list) << name;
  }
}

}  // namespace
}  // namespace qm::domain
