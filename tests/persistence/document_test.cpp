#include "persistence/document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "persistence/temp_folder.hpp"
#include "text/sha256.hpp"

namespace qm::persistence {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kScene = "quillmere.scene.v1";

json::Value parse(std::string_view text) {
  auto value = json::parse(text, json::kDocumentReadOptions);
  if (!value) ADD_FAILURE() << value.error().display();
  return value ? *value : json::Value();
}

std::string checksum_of(std::string_view data) { return document_checksum_of_value(parse(data)); }

// An envelope around `data` with its right checksum, written the way a person might: any layout.
std::string envelope(std::string_view data, std::string_view kind = kScene) {
  return R"({"kind":")" + std::string(kind) +
         R"(","revision":3,"updatedAtUtc":"2025-01-02T03:04:05Z","sha256":")" + checksum_of(data) +
         R"(","data":)" + std::string(data) + "}";
}

struct LoadCase {
  std::string name;
  std::string file;
  std::string display;  // empty: loads
  std::string debug;    // empty: not checked
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadDocumentTest : public TempFolder, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadDocumentTest, LoadsOrFailsWithExactTexts) {
  const fs::path path = dir() / "scene.doc";
  write_file(path, GetParam().file);
  const auto loaded = load_document_blocking<json::Value>(path, kScene);
  if (GetParam().display.empty()) {
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->kind, kScene);
    return;
  }
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), GetParam().display);
  if (!GetParam().debug.empty()) {
    EXPECT_EQ(loaded.error().debug_form(), GetParam().debug);
  }
}

const std::string kData = R"({"kind":"HalvexMRSpatialScene","objects":[{"b":1,"a":2.5}],"version":1})";

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadDocumentTest,
    ::testing::Values(
        LoadCase{"ObjectForm", envelope(kData), "", ""},
        LoadCase{"ExtraTopLevelKeyIgnored", R"({"comment":{"x":[1]},)" + envelope(kData).substr(1), "", ""},
        LoadCase{"KeyOrderAndLayoutDoNotCount",
                 "\n  { \"data\" : {\"version\":1, "
                 "\"objects\":[{\"a\":2.5,\"b\":1}],\"kind\":\"HalvexMRSpatialScene\"},\n"
                 "\t\"sha256\":\"" +
                     checksum_of(kData) +
                     "\", \"updatedAtUtc\":\"2025-01-02T04:04:05+01:00\", \"revision\": 3, \"kind\": "
                     "\"quillmere.scene.v1\"}\r\n",
                 "", ""},
        LoadCase{"ArrayForm",
                 R"(["quillmere.scene.v1",3,"2025-01-02T03:04:05.5Z",")" + checksum_of(kData) + R"(",)" +
                     kData + "]",
                 "", ""},
        // A free-form -0 is the float: the digest covers -0.0, not the integer 0.
        LoadCase{
            "NegativeZeroVerifiesAsFloat",
            R"({"kind":"quillmere.scene.v1","revision":3,"updatedAtUtc":"2025-01-02T03:04:05Z","sha256":")" +
                text::sha256_hex(R"({"objects":[{"x":-0.0}]})") + R"(","data":{"objects":[{"x":-0}]}})",
            "", ""},
        LoadCase{
            "NegativeZeroIsNotTheInteger",
            R"({"kind":"quillmere.scene.v1","revision":3,"updatedAtUtc":"2025-01-02T03:04:05Z","sha256":")" +
                text::sha256_hex(R"({"objects":[{"x":0}]})") + R"(","data":{"objects":[{"x":-0}]}})",
            "document checksum mismatch", "Checksum"},
        LoadCase{"EmptyFile", "", "document JSON failed: EOF while parsing a value at line 1 column 0",
                 R"(Json(Error("EOF while parsing a value", line: 1, column: 0)))"},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF" + envelope(kData),
                 "document JSON failed: expected value at line 1 column 1", ""},
        LoadCase{"KindDiffersInCase", envelope(kData, "Quillmere.Scene.v1"),
                 "document kind mismatch: expected quillmere.scene.v1, found Quillmere.Scene.v1",
                 R"(Kind { expected: "quillmere.scene.v1", actual: "Quillmere.Scene.v1" })"},
        LoadCase{
            "UppercaseChecksum",
            R"({"kind":"quillmere.scene.v1","revision":3,"updatedAtUtc":"2025-01-02T03:04:05Z","sha256":")" +
                [] {
                  std::string upper = checksum_of(kData);
                  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return upper;
                }() +
                R"(","data":)" + kData + "}",
            "document checksum mismatch", "Checksum"},
        LoadCase{
            "ValueChangedWithoutChecksum",
            R"({"kind":"quillmere.scene.v1","revision":3,"updatedAtUtc":"2025-01-02T03:04:05Z","sha256":")" +
                checksum_of(kData) +
                R"(","data":{"kind":"HalvexMRSpatialScene","objects":[{"b":1,"a":2.6}],"version":1}})",
            "document checksum mismatch", "Checksum"},
        LoadCase{"KindTwice", R"({"kind":"a","kind":"b"})",
                 "document JSON failed: duplicate field `kind` at line 1 column 18", ""},
        LoadCase{"MissingFieldsNamedInOrder", R"({"data":1,"sha256":"x"})",
                 "document JSON failed: missing field `kind` at line 1 column 23", ""},
        LoadCase{
            "MissingRevision",
            R"({"kind":"quillmere.scene.v1","data":1,"sha256":"x","updatedAtUtc":"2025-01-02T03:04:05Z"})",
            "document JSON failed: missing field `revision` at line 1 column 89", ""},
        LoadCase{"ShortArray", R"(["quillmere.scene.v1",1,"2025-01-02T03:04:05Z","x"])",
                 "document JSON failed: invalid length 4, expected struct RevisionedDocument with 5 elements "
                 "at line 1 column 51",
                 ""},
        LoadCase{"LongArray", R"(["quillmere.scene.v1",1,"2025-01-02T03:04:05Z","x",1,2])",
                 "document JSON failed: trailing characters at line 1 column 53", ""},
        LoadCase{"NotAnObject", R"("document")",
                 "document JSON failed: invalid type: string \"document\", expected struct "
                 "RevisionedDocument at line 1 column 10",
                 ""},
        LoadCase{
            "NegativeRevision",
            R"({"kind":"quillmere.scene.v1","revision":-1,"updatedAtUtc":"2025-01-02T03:04:05Z","sha256":"x","data":1})",
            "document JSON failed: invalid value: integer `-1`, expected u64 at line 1 column 42", ""},
        LoadCase{"TrailingCharacters", envelope(kData) + " x",
                 "document JSON failed: trailing characters at line 1 column " +
                     std::to_string(envelope(kData).size() + 2),
                 ""},
        LoadCase{"DeepestStoredNestingLoads", envelope(nested(159)), "", ""},
        LoadCase{"TooDeepNesting", envelope(nested(160)),
                 "document JSON failed: recursion limit exceeded at line 1 column " +
                     std::to_string(envelope(nested(160)).find('[') + 160),
                 ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(TempFolderTest, MissingFileLoadsAsNoneAndCreatesNothing) {
  const auto loaded = load_document_blocking<json::Value>(dir() / "absent" / "scene.doc", kScene);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(fs::exists(dir() / "absent"));
}

TEST_F(TempFolderTest, FolderAtThePathLoadsAsIo) {
  fs::create_directories(dir() / "scene.doc");
  const auto loaded = load_document_blocking<json::Value>(dir() / "scene.doc", kScene);
  ASSERT_FALSE(loaded);
  ASSERT_TRUE(loaded.error().io());
  EXPECT_EQ(loaded.error().display(), "document I/O failed: Is a directory (os error 21)");
  EXPECT_EQ(loaded.error().debug_form(),
            R"(Io(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
}

TEST_F(TempFolderTest, NamedPipeAtThePathLoadsAsIoInsteadOfWaiting) {
  ASSERT_EQ(::mkfifo((dir() / "scene.doc").c_str(), 0600), 0);
  const auto loaded = load_document_blocking<json::Value>(dir() / "scene.doc", kScene);
  ASSERT_FALSE(loaded);
  ASSERT_TRUE(loaded.error().io());
  EXPECT_EQ(loaded.error().display(), "document I/O failed: Invalid argument (os error 22)");
}

TEST_F(TempFolderTest, SaveWritesNextRevisionPrettyWithoutFinalNewline) {
  const fs::path path = dir() / "a" / "b" / "scene.doc";  // parents do not exist yet
  const json::Value data = parse(R"({"z":[],"a":{"n":1.0,"e":1e2,"f":0.1,"i":7,"m":-7,"o":{}}})");
  const auto saved = save_document_blocking(path, kScene, 7, data);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->revision, 8u);
  EXPECT_EQ(saved->data, data);

  const std::string file = read_file(path);
  const std::string time = text::format_rfc3339(saved->updated_at_utc);
  EXPECT_EQ(file,
            "{\n"
            "  \"kind\": \"quillmere.scene.v1\",\n"
            "  \"revision\": 8,\n"
            "  \"updatedAtUtc\": \"" +
                time +
                "\",\n"
                "  \"sha256\": \"" +
                saved->sha256 +
                "\",\n"
                "  \"data\": {\n"
                "    \"a\": {\n"
                "      \"e\": 100.0,\n"
                "      \"f\": 0.1,\n"
                "      \"i\": 7,\n"
                "      \"m\": -7,\n"
                "      \"n\": 1.0,\n"
                "      \"o\": {}\n"
                "    },\n"
                "    \"z\": []\n"
                "  }\n"
                "}");
  EXPECT_EQ(saved->sha256,
            text::sha256_hex(R"({"a":{"e":100.0,"f":0.1,"i":7,"m":-7,"n":1.0,"o":{}},"z":[]})"));

  const auto loaded = load_document_blocking<json::Value>(path, kScene);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->revision, 8u);
  EXPECT_EQ((*loaded)->data, data);
  EXPECT_EQ((*loaded)->updated_at_utc, saved->updated_at_utc);
}

// A request body read at the deepest nesting the reader allows is stored one or two levels deeper
// than it arrived (the envelope's data, a wrapper member, a lane of a state document). It must
// load again, or the workspace holding it could never be opened.
struct StoredBodyCase {
  const char* name;
  const char* wrapper;  // each "@" marks where the body goes inside the document's data
};

void PrintTo(const StoredBodyCase& c, std::ostream* os) { *os << c.name; }

class StoredBodyDepthTest : public TempFolder, public ::testing::WithParamInterface<StoredBodyCase> {};

TEST_P(StoredBodyDepthTest, DeepestAcceptedBodyReloadsAfterItIsStored) {
  const std::string body = "{\"objects\":" + nested(json::kRequestBodyMaxDepth - 1) + "}";
  const auto accepted = json::parse(body, json::kRequestBodyReadOptions);
  ASSERT_TRUE(accepted) << accepted.error().display();
  // One level more is what a request body may not carry.
  ASSERT_FALSE(json::parse("[" + body + "]", json::kRequestBodyReadOptions));

  std::string data_text = GetParam().wrapper;
  for (auto at = data_text.find('@'); at != std::string::npos; at = data_text.find('@', at + body.size())) {
    data_text.replace(at, 1, body);
  }
  const json::Value data = parse(data_text);
  const fs::path path = dir() / "stored.doc";
  ASSERT_TRUE(save_document_blocking(path, kScene, 0, data));
  const auto loaded = load_document_blocking<json::Value>(path, kScene);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->data, data);
}

INSTANTIATE_TEST_SUITE_P(
    WhereTheStoreNestsIt, StoredBodyDepthTest,
    ::testing::Values(StoredBodyCase{"AsTheData", "@"},
                      StoredBodyCase{"InsideAWrapper", R"({"customisations":@,"templateId":"starter-room"})"},
                      StoredBodyCase{"InsideALaneOfAState",
                                     R"({"draft":{"graph":@,"revision":1},"published":null})"},
                      StoredBodyCase{"InsideAListInsideASet", R"({"draft":[@],"published":[@]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TempFolderTest, FirstSaveWritesRevisionOneWhateverTheFileHolds) {
  const fs::path path = dir() / "scene.doc";
  ASSERT_TRUE(save_document_blocking(path, kScene, 41, json::Value(1)));
  const auto saved = save_document_blocking(path, kScene, 0, json::Value(2));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->revision, 1u);
}

TEST_F(TempFolderTest, SaveAtLargestRevisionIsRefusedAndFileStays) {
  const fs::path path = dir() / "scene.doc";
  ASSERT_TRUE(save_document_blocking(path, kScene, 0, json::Value("kept")));
  const std::string before = read_file(path);
  const auto saved = save_document_blocking(path, kScene, UINT64_MAX, json::Value("lost"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "document I/O failed: document revision is at its largest value and cannot be raised");
  EXPECT_EQ(
      saved.error().debug_form(),
      R"(Io(Custom { kind: Other, error: "document revision is at its largest value and cannot be raised" }))");
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(has_temporary_folder());
}

TEST_F(TempFolderTest, SaveIntoFolderBlockedByFileIsIo) {
  write_file(dir() / "workspaces", "a file where a folder should be");
  const auto saved =
      save_document_blocking(dir() / "workspaces" / "demo" / "scene.doc", kScene, 0, json::Value(1));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().io());
  EXPECT_TRUE(saved.error().display().starts_with("document I/O failed: ")) << saved.error().display();
}

// A folder made for the first document of a workspace must reach the disk with it, or a power loss
// could take the saved document away with the folder.
TEST_F(TempFolderTest, FoldersMadeForASaveAreFlushedIntoTheirParents) {
  const fs::path path = dir() / "workspaces" / "demo" / "scene.doc";
  int flushed = 0;
  const auto count = [&](AtomicWriteStep step) {
    if (step == AtomicWriteStep::FlushNewFolder) ++flushed;
    return std::error_code{};
  };
  ASSERT_TRUE(save_document_blocking(path, kScene, 0, json::Value(1), count));
  EXPECT_EQ(flushed, 2);  // "workspaces" into the data folder, "demo" into "workspaces"
  ASSERT_TRUE(save_document_blocking(path, kScene, 1, json::Value(2), count));
  EXPECT_EQ(flushed, 2);  // nothing new to flush
}

TEST_F(TempFolderTest, FailedFlushOfANewFolderIsIoAndWritesNoDocument) {
  const fs::path path = dir() / "workspaces" / "demo" / "scene.doc";
  const auto saved = save_document_blocking(path, kScene, 0, json::Value(1), [](AtomicWriteStep step) {
    return step == AtomicWriteStep::FlushNewFolder ? std::make_error_code(std::errc::io_error)
                                                   : std::error_code{};
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "document I/O failed: Input/output error (os error 5)");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(has_temporary_folder());
  // The folders stay; the next save into them succeeds.
  const auto retried = save_document_blocking(path, kScene, 0, json::Value(1));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->revision, 1u);
}

class SaveFaultTest : public TempFolder, public ::testing::WithParamInterface<AtomicWriteStep> {};

TEST_P(SaveFaultTest, FailedStepKeepsPreviousDocumentLoadable) {
  const fs::path path = dir() / "scene.doc";
  const json::Value previous = parse(R"({"objects":["previous"]})");
  ASSERT_TRUE(save_document_blocking(path, kScene, 4, previous));

  const auto saved =
      save_document_blocking(path, kScene, 5, parse(R"({"objects":["next"]})"), [](AtomicWriteStep step) {
        return step == GetParam() ? std::make_error_code(std::errc::io_error) : std::error_code{};
      });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "document I/O failed: Input/output error (os error 5)");
  EXPECT_EQ(saved.error().debug_form(),
            R"(Io(Os { code: 5, kind: Uncategorized, message: "Input/output error" }))");

  const auto loaded = load_document_blocking<json::Value>(path, kScene);
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().display());
  EXPECT_EQ((*loaded)->revision, 5u);
  EXPECT_EQ((*loaded)->data, previous);
  EXPECT_FALSE(has_temporary_folder());
}

INSTANTIATE_TEST_SUITE_P(EachStep, SaveFaultTest,
                         ::testing::Values(AtomicWriteStep::CreateFolder, AtomicWriteStep::CreateFile,
                                           AtomicWriteStep::Write, AtomicWriteStep::FlushFile,
                                           AtomicWriteStep::Rename, AtomicWriteStep::FlushFolder));

TEST(DocumentErrorText, JoinAndSource) {
  const DocumentError join(DocumentError::Join{"task panicked"});
  EXPECT_EQ(join.display(), "document write task failed: task panicked");
  EXPECT_EQ(join.debug_form(), R"(Join("task panicked"))");
  EXPECT_EQ(join.source(), "task panicked");
  EXPECT_FALSE(DocumentError(DocumentError::Checksum{}).source());
  EXPECT_FALSE(DocumentError(DocumentError::Kind{"a", "b"}).source());
}

}  // namespace
}  // namespace qm::persistence
