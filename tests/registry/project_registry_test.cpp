#include "registry/project_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"

namespace qm::registry {
namespace {

constexpr const char* kProject = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kButton = "0f8fad5b-d9cb-469f-a165-70867728950e";

text::UtcTime at(std::string_view text) { return *text::parse_rfc3339(text); }

ProjectRegistry sample() {
  ProjectRegistry registry;
  registry.project_uuid = *text::Uuid::parse(kProject);
  registry.source_ifx = "/shows/demo.ifx";
  registry.source_sha256 = std::string(64, 'a');
  RegistryButton active;
  active.uuid = *text::Uuid::parse(kButton);
  active.native_ref = "b1";
  active.name = "Start";
  active.display_name = "Start \"now\"";
  active.mode = "toggle";
  active.ordinal = 0;
  active.structural_key = "start \"now\"|toggle";
  active.first_seen_utc = at("2025-03-01T10:15:30Z");
  active.last_seen_utc = at("2025-03-02T10:15:30.250Z");
  RegistryButton gone = active;
  gone.uuid = *text::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  gone.native_ref = "b2";
  gone.ordinal = 1;
  gone.tombstoned = true;
  gone.tombstoned_at_utc = at("2025-03-03T00:00:00.000001Z");
  registry.buttons = {active, gone};
  return registry;
}

TEST(ProjectRegistryJson, CompactFormKeepsDeclaredOrderAndLeavesOutAbsentMembers) {
  EXPECT_EQ(sample().to_compact_json(),
            std::string("{\"projectUuid\":\"") + kProject +
                "\",\"sourceIfx\":\"/shows/demo.ifx\",\"sourceSha256\":\"" + std::string(64, 'a') +
                "\",\"buttons\":[{\"uuid\":\"" + kButton +
                "\",\"nativeRef\":\"b1\",\"name\":\"Start\",\"displayName\":\"Start "
                "\\\"now\\\"\",\"mode\":\"toggle\","
                "\"ordinal\":0,\"structuralKey\":\"start \\\"now\\\"|toggle\",\"tombstoned\":false,"
                "\"firstSeenUtc\":\"2025-03-01T10:15:30Z\",\"lastSeenUtc\":\"2025-03-02T10:15:30.250Z\"},"
                "{\"uuid\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\"nativeRef\":\"b2\",\"name\":\"Start\","
                "\"displayName\":\"Start \\\"now\\\"\",\"mode\":\"toggle\",\"ordinal\":1,"
                "\"structuralKey\":\"start \\\"now\\\"|toggle\",\"tombstoned\":true,"
                "\"firstSeenUtc\":\"2025-03-01T10:15:30Z\",\"lastSeenUtc\":\"2025-03-02T10:15:30.250Z\","
                "\"tombstonedAtUtc\":\"2025-03-03T00:00:00.000001Z\"}]}");
}

TEST(ProjectRegistryJson, BothTypedFormsReadBackEqual) {
  ProjectRegistry registry = sample();
  for (const std::string& text : {registry.to_compact_json(), registry.to_json_document()}) {
    auto read = ProjectRegistry::from_json(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, registry);
  }
  EXPECT_TRUE(registry.to_json_document().starts_with("{\n  \"projectUuid\": \""));
}

TEST(ProjectRegistryJson, WithoutDigestOrButtons) {
  ProjectRegistry registry = sample();
  registry.source_sha256.reset();
  registry.buttons.clear();
  std::string compact = registry.to_compact_json();
  EXPECT_EQ(compact, std::string("{\"projectUuid\":\"") + kProject +
                         "\",\"sourceIfx\":\"/shows/demo.ifx\",\"buttons\":[]}");
  EXPECT_EQ(
      json::write_compact(ProjectRegistry::to_value(registry)),
      std::string("{\"buttons\":[],\"projectUuid\":\"") + kProject + "\",\"sourceIfx\":\"/shows/demo.ifx\"}");
  auto read = ProjectRegistry::from_json(std::string("{\"projectUuid\":\"") + kProject +
                                         "\",\"sourceIfx\":\"x\",\"sourceSha256\":null,\"buttons\":[]}");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->source_sha256);
}

TEST(ProjectRegistryJson, ValueFormSortsKeysAndIsNullWithoutRegistry) {
  std::string value = json::write_compact(ProjectRegistry::to_value(sample()));
  EXPECT_TRUE(value.starts_with("{\"buttons\":[{\"displayName\":")) << value;
  EXPECT_NE(value.find("\"tombstonedAtUtc\":\"2025-03-03T00:00:00.000001Z\",\"uuid\":\"7c9e6679"),
            std::string::npos);
  EXPECT_TRUE(value.ends_with("\"projectUuid\":\"" + std::string(kProject) +
                              "\",\"sourceIfx\":\"/shows/demo.ifx\","
                              "\"sourceSha256\":\"" +
                              std::string(64, 'a') + "\"}"));
  EXPECT_EQ(json::write_compact(ProjectRegistry::to_value(std::nullopt)), "null");
}

TEST(ProjectRegistryJson, ArrayFormsAreAccepted) {
  auto registry = ProjectRegistry::from_json(std::string("[\"") + kProject + "\", \"/x.ifx\", null, []]");
  ASSERT_TRUE(registry) << registry.error().display();
  EXPECT_FALSE(registry->source_sha256);
  EXPECT_TRUE(registry->buttons.empty());

  auto button = RegistryButton::from_json(std::string("[\"") + kButton +
                                          "\",\"r\",\"n\",\"d\",\"m\",3,\"k\",false,\"2025-01-01T00:00:00Z\","
                                          "\"2025-01-01T00:00:00Z\"]");
  ASSERT_TRUE(button) << button.error().display();
  EXPECT_EQ(button->ordinal, 3u);
  EXPECT_FALSE(button->tombstoned_at_utc);
}

TEST(ProjectRegistryJson, TimesKeepNanosecondPrecision) {
  ProjectRegistry registry = sample();
  registry.buttons[0].last_seen_utc = at("2025-03-02T10:15:30.1234567Z");
  std::string compact = registry.to_compact_json();
  EXPECT_NE(compact.find("\"lastSeenUtc\":\"2025-03-02T10:15:30.123456700Z\""), std::string::npos);
  auto read = ProjectRegistry::from_json(compact);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->buttons[0].last_seen_utc, registry.buttons[0].last_seen_utc);
}

struct ReadErrorCase {
  std::string name;
  std::string text;
  std::string message;  // display form, position included
  friend void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ProjectRegistryReadErrors : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(ProjectRegistryReadErrors, NamesTheKeyOrShape) {
  auto read = ProjectRegistry::from_json(GetParam().text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), GetParam().message);
}

std::string registry_with_button(std::string_view ordinal) {
  return std::string("{\"projectUuid\":\"") + kProject + "\",\"sourceIfx\":\"x\",\"buttons\":[{\"uuid\":\"" +
         kButton + "\",\"nativeRef\":\"r\",\"name\":\"n\",\"displayName\":\"d\",\"mode\":\"m\",\"ordinal\":" +
         std::string(ordinal) +
         ",\"structuralKey\":\"k\",\"tombstoned\":false,\"firstSeenUtc\":\"2025-01-01T00:00:00Z\","
         "\"lastSeenUtc\":\"2025-01-01T00:00:00Z\"}]}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectRegistryReadErrors,
    testing::Values(
        ReadErrorCase{
            "KeyInOtherCaseIsUnknown",
            "{\"ProjectUuid\":\"" + std::string(kProject) + "\",\"sourceIfx\":\"x\",\"buttons\":[]}",
            "missing field `projectUuid` at line 1 column 83"},
        ReadErrorCase{"RepeatedKey", "{\"sourceIfx\":\"x\",\"sourceIfx\":\"y\"}",
                      "duplicate field `sourceIfx` at line 1 column 28"},
        ReadErrorCase{"NotAnObject", "5",
                      "invalid type: integer `5`, expected struct ProjectRegistry at line 1 column 1"},
        ReadErrorCase{"NegativeOrdinal", registry_with_button("-1"),
                      "invalid value: integer `-1`, expected u64 at line 1 column 196"},
        ReadErrorCase{"FractionalOrdinal", registry_with_button("1.5"),
                      "invalid type: floating point `1.5`, expected u64 at line 1 column 197"},
        ReadErrorCase{"ExponentOrdinal", registry_with_button("1e3"),
                      "invalid type: floating point `1000.0`, expected u64 at line 1 column 197"},
        ReadErrorCase{"NullName", "{\"projectUuid\":\"" + std::string(kProject) + "\",\"sourceIfx\":null}",
                      "invalid type: null, expected a string at line 1 column 70"}),
    [](const testing::TestParamInfo<ReadErrorCase>& info) { return info.param.name; });

// Required keys are reported in declared order: projectUuid, then sourceIfx, then buttons.
TEST(ProjectRegistryJson, MissingKeysAreNamedInDeclaredOrder) {
  const std::string project = std::string("\"projectUuid\":\"") + kProject + "\"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "projectUuid"},
      {"{\"buttons\":[],\"sourceIfx\":\"x\"}", "projectUuid"},
      {"{\"buttons\":[]," + project + "}", "sourceIfx"},
      {"{" + project + ",\"sourceIfx\":\"x\"}", "buttons"},
  };
  for (const auto& [text, key] : cases) {
    auto read = ProjectRegistry::from_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().display(),
              "missing field `" + key + "` at line 1 column " + std::to_string(text.size()))
        << text;
  }
}

TEST(ProjectRegistryJson, ShortArrayFailsWithInvalidLength) {
  auto read = ProjectRegistry::from_json("[\"" + std::string(kProject) + "\", \"x\"]");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("invalid length ")) << read.error().message;
  EXPECT_TRUE(read.error().message.ends_with(", expected struct ProjectRegistry with 4 elements"))
      << read.error().message;
}

TEST(ProjectRegistryJson, LargestOrdinalReads) {
  auto read = ProjectRegistry::from_json(registry_with_button("18446744073709551615"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->buttons[0].ordinal, UINT64_MAX);
}

TEST(ProjectRegistry, CountsActiveButtons) { EXPECT_EQ(sample().active_buttons(), 1u); }

}  // namespace
}  // namespace qm::registry
