#include "persistence/mappings.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/temp_folder.hpp"
#include "support/parsed_values.hpp"
#include "text/sha256.hpp"

namespace qm::persistence {
namespace {

using domain::ButtonMapping;
using domain::MappingSet;

using qm::test::time;
using qm::test::uuid;

ButtonMapping lamp_mapping() {
  ButtonMapping m;
  m.mapping_uuid = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  m.button_uuid = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  m.target_object_id = "lamp-1";
  m.effect_kind = domain::EffectKind::Appearance;
  m.enabled = true;
  m.target = domain::MappingTarget::All;
  m.states.off.api_url = "http://127.0.0.1:9000/off";
  m.states.off.headers = {{"x-b", "2"}, {"x-a", "1"}};
  m.states.off.body = json::Object{{"b", 1}, {"a", json::Array{2.5, nullptr}}};
  m.states.on.api_url = "http://127.0.0.1:9000/on";
  m.states.on.method = domain::EffectHttpMethod::Patch;
  m.states.on.properties = json::Object{{"color", "#ff0000"}};
  m.transitions.off = {250, 0, "ease"};
  m.transitions.on = {0, 40, "ease-in-out"};
  m.priority = 3;
  m.updated_at_utc = time("2026-03-01T08:00:00.120Z");
  return m;
}

MappingSet sample_set() {
  ButtonMapping published = lamp_mapping();
  published.conflict_group = "";
  published.created_at_utc = time("2026-02-01T00:00:00Z");
  return MappingSet{{lamp_mapping()}, {published}};
}

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class MappingsDocumentTest : public TempFolder {
 protected:
  std::filesystem::path path() const { return dir() / "workspaces" / "demo-project" / "mappings.doc"; }

  // Saves the sample set, then hands the file text to `edit` and writes the result back.
  void save_then_edit(const std::function<void(std::string&)>& edit) {
    ASSERT_TRUE(save_mappings_document_blocking(path(), 0, sample_set()));
    std::string text = read_file(path());
    edit(text);
    write_file(path(), text);
  }
};

TEST_F(MappingsDocumentTest, MissingFileIsTheEmptySetAtRevisionZeroAndCreatesNothing) {
  const auto loaded = load_mappings_document_blocking(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->mappings, MappingSet{});
  EXPECT_EQ(loaded->revision, 0u);
  EXPECT_FALSE(std::filesystem::exists(path().parent_path()));
}

TEST_F(MappingsDocumentTest, FirstSaveWritesRevisionOneAndReloadsTheSameSet) {
  const auto saved = save_mappings_document_blocking(path(), 0, sample_set());
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->kind, "quillmere.mappings.v1");
  EXPECT_EQ(saved->data, sample_set());
  EXPECT_EQ(saved->sha256, document_checksum_of_mapping_set(sample_set()));

  // Reloading twice shows the stored digest keeps matching what the values give.
  for (int i = 0; i < 2; ++i) {
    const auto loaded = load_mappings_document_blocking(path());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->mappings, sample_set());
    EXPECT_EQ(loaded->revision, 1u);
  }
}

TEST_F(MappingsDocumentTest, SaveTrustsTheHeldRevisionOverTheFile) {
  ASSERT_TRUE(save_mappings_document_blocking(path(), 0, MappingSet{}));
  const auto saved = save_mappings_document_blocking(path(), 7, sample_set());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->revision, 8u);
  const auto loaded = load_mappings_document_blocking(path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 8u);
}

TEST_F(MappingsDocumentTest, EmptySetFileTextAndChecksumForm) {
  const auto saved = save_mappings_document_blocking(path(), 0, MappingSet{});
  ASSERT_TRUE(saved);
  const std::string checksum_form = R"({"draft":[],"published":[]})";
  EXPECT_EQ(checksum_form.size(), 27u);
  EXPECT_EQ(document_checksum_of_mapping_set(MappingSet{}), text::sha256_hex(checksum_form));
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"kind\": \"quillmere.mappings.v1\",\n"
            "  \"revision\": 1,\n"
            "  \"updatedAtUtc\": \"" +
                text::format_rfc3339(saved->updated_at_utc) +
                "\",\n"
                "  \"sha256\": \"" +
                text::sha256_hex(checksum_form) +
                "\",\n"
                "  \"data\": {\n"
                "    \"draft\": [],\n"
                "    \"published\": []\n"
                "  }\n"
                "}");
}

TEST_F(MappingsDocumentTest, ChecksumCoversDeclaredOrderWithNullForNone) {
  MappingSet set;
  set.draft.push_back(lamp_mapping());
  const std::string checksum_form =
      R"({"draft":[{"mappingUuid":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"",)"
      R"("buttonUuid":"7c9e6679-7425-40de-944b-e07fc1f90ae7","targetObjectId":"lamp-1","effectKind":"appearance",)"
      R"("enabled":true,"target":"All","states":{"off":{"apiUrl":"http://127.0.0.1:9000/off","method":"POST",)"
      R"("headers":{"x-a":"1","x-b":"2"},"body":{"a":[2.5,null],"b":1},"properties":null},)"
      R"("on":{"apiUrl":"http://127.0.0.1:9000/on","method":"PATCH","headers":{},"body":null,)"
      R"("properties":{"color":"#ff0000"}}},"transitions":{"off":{"durationMs":250,"delayMs":0,"easing":"ease"},)"
      R"("on":{"durationMs":0,"delayMs":40,"easing":"ease-in-out"}},"priority":3,"conflictGroup":null,)"
      R"("createdAtUtc":null,"updatedAtUtc":"2026-03-01T08:00:00.120Z"}],"published":[]})";
  EXPECT_EQ(document_checksum_of_mapping_set(set), text::sha256_hex(checksum_form));
}

TEST_F(MappingsDocumentTest, LayoutKeyOrderAndUnknownKeysDoNotCount) {
  save_then_edit([](std::string& text) {
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    // Sorted keys at every depth, no indentation, and a key no record declares.
    value->as_object().find("data")->as_object().insert_or_assign("note", json::Value("hand edit"));
    text = "\n\n" + json::write_compact(*value);
  });
  const auto loaded = load_mappings_document_blocking(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->mappings, sample_set());
}

struct LoadFailureCase {
  std::string name;
  std::function<void(std::string&)> edit;
  std::string display_prefix;
};
void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

class MappingsLoadFailureTest : public MappingsDocumentTest,
                                public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(MappingsLoadFailureTest, FailsWithoutRepairing) {
  save_then_edit(GetParam().edit);
  const std::string before = read_file(path());
  const auto loaded = load_mappings_document_blocking(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display().rfind(GetParam().display_prefix, 0), 0u) << loaded.error().display();
  EXPECT_EQ(read_file(path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MappingsLoadFailureTest,
    ::testing::Values(
        LoadFailureCase{"EmptyFile", [](std::string& t) { t.clear(); },
                        "document JSON failed: EOF while parsing"},
        LoadFailureCase{"WhiteSpaceOnly", [](std::string& t) { t = " \n\t "; },
                        "document JSON failed: EOF while parsing"},
        LoadFailureCase{"UpperCaseChecksum",
                        [](std::string& t) {
                          const auto at = t.find("\"sha256\": \"") + 11;
                          for (std::size_t i = at; i < at + 64; ++i) {
                            t[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
                          }
                        },
                        "document checksum mismatch"},
        LoadFailureCase{"PriorityChangedByHand",
                        [](std::string& t) { replace_once(t, "\"priority\": 3", "\"priority\": 4"); },
                        "document checksum mismatch"},
        LoadFailureCase{
            "GetMethodStored",
            [](std::string& t) { replace_once(t, "\"method\": \"PATCH\"", "\"method\": \"GET\""); },
            "document JSON failed: unknown variant `GET`, expected one of `POST`, `PUT`, `PATCH` at line "},
        LoadFailureCase{
            "SceneKindWithValidData",
            [](std::string& t) { replace_once(t, "quillmere.mappings.v1", "quillmere.scene.v1"); },
            "document kind mismatch: expected quillmere.mappings.v1, found quillmere.scene.v1"},
        LoadFailureCase{"RecordMissingItsUpdateTime",
                        [](std::string& t) {
                          replace_once(t, "\"updatedAtUtc\": \"2026-03-01T08:00:00.120Z\"",
                                       "\"updated\": \"2026-03-01T08:00:00.120Z\"");
                        },
                        "document JSON failed: missing field `updatedAtUtc` at line "}),
    [](const auto& info) { return info.param.name; });

TEST_F(MappingsDocumentTest, GetMethodFailureNamesNoKeyPath) {
  save_then_edit([](std::string& t) { replace_once(t, "\"method\": \"PATCH\"", "\"method\": \"GET\""); });
  const auto loaded = load_mappings_document_blocking(path());
  ASSERT_FALSE(loaded);
  ASSERT_NE(loaded.error().json(), nullptr);
  EXPECT_EQ(loaded.error().json()->error.path, "");
  EXPECT_EQ(loaded.error().display().find("states"), std::string::npos);
}

TEST_F(MappingsDocumentTest, RegistryDocumentInPlaceFailsAsJsonNotKind) {
  const json::Value registry = json::Object{{"projectUuid", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                                            {"sourceIfx", "demo.ifx"},
                                            {"buttons", json::Array{}}};
  ASSERT_TRUE(save_document_blocking(path(), "quillmere.registry.v1", 0, registry));
  const auto loaded = load_mappings_document_blocking(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display().rfind("document JSON failed: missing field `draft` at line ", 0), 0u)
      << loaded.error().display();
}

TEST_F(MappingsDocumentTest, FailedSaveKeepsThePreviousFileWhole) {
  ASSERT_TRUE(save_mappings_document_blocking(path(), 0, MappingSet{}));
  const std::string before = read_file(path());
  for (AtomicWriteStep step : {AtomicWriteStep::CreateFile, AtomicWriteStep::Write,
                               AtomicWriteStep::FlushFile, AtomicWriteStep::Rename}) {
    const auto saved = save_mappings_document_blocking(path(), 1, sample_set(), [step](AtomicWriteStep at) {
      return at == step ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().io(), nullptr);
    EXPECT_EQ(read_file(path()), before);
    EXPECT_FALSE(has_temporary_folder());
  }
}

// The envelope adds two levels above what a request body carried; a draft accepted at the deepest
// nesting a body may have must still load, or the next start-up would stop on it.
TEST_F(MappingsDocumentTest, DraftAtTheDeepestRequestNestingReloads) {
  std::string body = json::write_compact(json::Array{json::to_value(lamp_mapping())});
  const std::string properties = R"("properties":{"color":"#ff0000"})";
  const auto at = body.find(properties);
  ASSERT_NE(at, std::string::npos);
  // The body's array is level 1, the mapping 2, states 3, the state 4, its properties from 5.
  body.replace(at, properties.size(), R"("properties":)" + std::string(123, '[') + std::string(123, ']'));
  const auto draft = domain::read_mapping_list_request_body(body);
  ASSERT_TRUE(draft) << draft.error().display_with_path();

  const MappingSet set{*draft, *draft};
  ASSERT_TRUE(save_mappings_document_blocking(path(), 0, set));
  const auto loaded = load_mappings_document_blocking(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->mappings, set);
}

TEST_F(MappingsDocumentTest, RevisionThatCannotBeRaisedIsRefusedAndTheFileKept) {
  ASSERT_TRUE(save_mappings_document_blocking(path(), 0, MappingSet{}));
  const std::string before = read_file(path());
  const auto saved =
      save_mappings_document_blocking(path(), std::numeric_limits<std::uint64_t>::max(), sample_set());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().io(), nullptr);
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(MappingsDocumentTest, SaveWhereAFileBlocksTheFolderFailsWithIo) {
  write_file(dir() / "workspaces", "not a folder");
  const auto saved = save_mappings_document_blocking(path(), 0, sample_set());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().io(), nullptr);
}

}  // namespace
}  // namespace qm::persistence
