// The template catalogue: which files of the templates folder count, how a file is read, the
// order of the listing, and the starter room that stands in when no file is usable.

#include "templates/catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "templates/template_definition.hpp"

namespace qm::templates {
namespace {

namespace fs = std::filesystem;

std::string listed(const std::vector<TemplateDefinition>& catalogue) { return templates_to_json(catalogue); }

std::vector<std::string> ids(const std::vector<TemplateDefinition>& catalogue) {
  std::vector<std::string> out;
  for (const auto& definition : catalogue) out.push_back(definition.id);
  return out;
}

std::vector<TemplateDefinition> load(const fs::path& data_dir) {
  async::BlockingPool pool(1);
  return qm::test::run_coroutine(load_templates(pool, data_dir));
}

std::string file_with(std::string_view id, std::string_view name) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"("})";
}

constexpr std::string_view kStarterRoom =
    R"([{"id":"starter-room","name":"Starter room","description":"Empty room-frame workspace for a new Quillmere project.",)"
    R"("objectLayouts":[],"cameraPositions":[{"name":"Front","position":{"x":0,"y":1.6,"z":4}}],)"
    R"("materialPresets":[],"interactionBindings":[],)"
    R"("scene":{"kind":"HalvexMRSpatialScene","objects":[],"projectUuid":"starter-room","version":1}}])";

TEST(TemplateCatalogue, WithoutTemplatesFolderListsExactlyTheStarterRoom) {
  qm::test::TempFolder data;
  EXPECT_EQ(listed(load(data.path())), kStarterRoom);
  fs::create_directory(data / "templates");
  EXPECT_EQ(listed(load(data.path())), kStarterRoom);
}

TEST(TemplateCatalogue, TemplatesFolderThatIsAFileListsTheStarterRoom) {
  qm::test::TempFolder data;
  data.write_file("templates", file_with("a", "A"));
  EXPECT_EQ(listed(load(data.path())), kStarterRoom);
}

TEST(TemplateCatalogue, OneUsableFileReplacesTheStarterRoom) {
  qm::test::TempFolder data;
  data.write_file("templates/one.json", file_with("lobby", "Lobby"));
  EXPECT_EQ(listed(load(data.path())),
            R"([{"id":"lobby","name":"Lobby","description":null,"objectLayouts":null,"cameraPositions":null,)"
            R"("materialPresets":null,"interactionBindings":null,"scene":null}])");
}

TEST(TemplateCatalogue, SortsByNameBytesAndKeepsListingOrderForEqualNames) {
  qm::test::TempFolder data;
  data.write_file("templates/a.json", file_with("small-a", "apple"));
  data.write_file("templates/b.json", file_with("capital-z", "Zebra"));
  data.write_file("templates/c.json", file_with("prefix", "Zeb"));
  data.write_file("templates/d.json", file_with("accent", "\xC3\xA9t\xC3\xA9"));  // "été" sorts after ASCII
  const auto catalogue = load(data.path());
  EXPECT_EQ(ids(catalogue), (std::vector<std::string>{"prefix", "capital-z", "small-a", "accent"}));

  // Equal names keep the order the listing produced them in.
  std::vector<TemplateDefinition> same;
  for (const char* id : {"first", "second", "third"})
    same.push_back(*parse_template_file(file_with(id, "Same")));
  same.push_back(*parse_template_file(file_with("early", "Earlier")));
  EXPECT_EQ(ids(catalogue_from(same)), (std::vector<std::string>{"early", "first", "second", "third"}));
}

TEST(TemplateCatalogue, FirstOfTwoEqualIdsInCatalogueOrderIsFound) {
  qm::test::TempFolder data;
  data.write_file("templates/x.json", file_with("dup", "Beta"));
  data.write_file("templates/y.json", file_with("dup", "Alpha"));
  const auto catalogue = load(data.path());
  ASSERT_EQ(catalogue.size(), 2u);
  const TemplateDefinition* found = find_template(catalogue, "dup");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "Alpha");
  EXPECT_EQ(find_template(catalogue, "DUP"), nullptr);
}

TEST(TemplateCatalogue, FileAddedLaterIsListedByTheNextLoad) {
  qm::test::TempFolder data;
  EXPECT_EQ(ids(load(data.path())), std::vector<std::string>{"starter-room"});
  data.write_file("templates/new.json", file_with("new", "New"));
  EXPECT_EQ(ids(load(data.path())), std::vector<std::string>{"new"});
}

struct ExtensionCase {
  const char* name;
  std::string file_name;
  bool json;
};

class JsonExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(JsonExtension, DecidesWhichFilesAreRead) {
  EXPECT_EQ(has_json_extension(GetParam().file_name), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Names, JsonExtension,
    ::testing::Values(ExtensionCase{"Plain", "room.json", true},
                      ExtensionCase{"Capitals", "room.JSON", false},
                      ExtensionCase{"Mixed", "room.Json", false},
                      ExtensionCase{"Backup", "room.json.bak", false},
                      ExtensionCase{"Other", "room.txt", false}, ExtensionCase{"NoDot", "json", false},
                      ExtensionCase{"LoneDot", ".json", false}, ExtensionCase{"TwoDots", "..json", true},
                      ExtensionCase{"DotDot", "..", false}, ExtensionCase{"TrailingDot", "room.", false},
                      ExtensionCase{"TwoExtensions", "a.b.json", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
  const char* name;
  std::string content;
};

class UnusableTemplateFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(UnusableTemplateFile, IsPassedOverAndTheOthersStillListed) {
  qm::test::TempFolder data;
  data.write_file("templates/bad.json", GetParam().content);
  data.write_file("templates/good.json", file_with("good", "Good"));
  EXPECT_EQ(ids(load(data.path())), std::vector<std::string>{"good"});
}

INSTANTIATE_TEST_SUITE_P(
    Contents, UnusableTemplateFile,
    ::testing::Values(FileCase{"ByteOrderMark", "\xEF\xBB\xBF" + file_with("bom", "Bom")},
                      FileCase{"TwoValues", file_with("a", "A") + file_with("b", "B")},
                      FileCase{"TrailingText", file_with("a", "A") + " x"},
                      FileCase{"MissingName", R"({"id":"a"})"}, FileCase{"MissingId", R"({"name":"a"})"},
                      FileCase{"NumericId", R"({"id":5,"name":"a"})"},
                      FileCase{"RepeatedId", R"({"id":"a","id":"b","name":"a"})"},
                      FileCase{"NumericDescription", R"({"id":"a","name":"a","description":3})"},
                      FileCase{"ArrayForm", R"(["a","A"])"}, FileCase{"Empty", ""},
                      FileCase{"NotJson", "id: a"}, FileCase{"Truncated", R"({"id":"a","name":)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TemplateCatalogue, WhitespaceAroundTheObjectIsAccepted) {
  EXPECT_TRUE(parse_template_file(" \t\r\n" + file_with("a", "A") + "\r\n\t "));
}

TEST(TemplateCatalogue, FoldersFifosAndOversizedFilesArePassedOverWithoutWaiting) {
  qm::test::TempFolder data;
  fs::create_directories(data / "templates" / "folder.json");
  data.write_file("templates/nested/inner.json", file_with("nested", "Nested"));
  ASSERT_EQ(::mkfifo((data / "templates" / "pipe.json").c_str(), 0600), 0);
  const std::string big = R"({"id":"big","name":"Big","description":")" + std::string(200, 'x') + R"("})";
  data.write_file("templates/big.json", big);
  data.write_file("templates/small.json", file_with("small", "Small"));

  const auto scanned = read_template_directory(data / "templates", 100);
  EXPECT_EQ(ids(scanned), std::vector<std::string>{"small"});
  // At the default cap the same file is read.
  EXPECT_EQ(ids(catalogue_from(read_template_directory(data / "templates"))),
            (std::vector<std::string>{"big", "small"}));
}

TEST(TemplateCatalogue, KeepsOnlyTheEightFieldsAndNumberFormsAndSortsNestedKeys) {
  const auto parsed = parse_template_file(
      R"({"extra":1,"scene":{"z":4,"a":4.0,"m":[-3,1e2,18446744073709551615,18446744073709551616]},)"
      R"("name":"N","id":"i","description":null,"objectLayouts":[{"b":1,"a":2,"b":3}],"materialPresets":null})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(
      listed({*parsed}),
      R"([{"id":"i","name":"N","description":null,"objectLayouts":[{"a":2,"b":3}],"cameraPositions":null,)"
      R"("materialPresets":null,"interactionBindings":null,)"
      R"("scene":{"a":4.0,"m":[-3,100.0,18446744073709551615,1.8446744073709552e19],"z":4}}])");
}

TEST(TemplateCatalogue, NullSceneAndDescriptionAreNone) {
  const auto parsed = parse_template_file(R"({"id":"","name":"","description":null,"scene":null})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->description);
  EXPECT_FALSE(parsed->scene);
  EXPECT_EQ(parsed->id, "");
}

}  // namespace
}  // namespace qm::templates
