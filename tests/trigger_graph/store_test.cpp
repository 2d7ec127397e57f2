#include "trigger_graph/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <system_error>

#include "persistence/temp_folder.hpp"
#include "support/run_coroutine.hpp"

namespace qm::trigger_graph {
namespace {

namespace fs = std::filesystem;
using persistence::AtomicWriteStep;
using persistence::TempFolder;
using persistence::TempFolderTest;
using persistence::write_envelope;

TriggerGraph graph(std::string_view nodes, std::string_view edges) {
  auto read = read_trigger_graph(R"({"schemaVersion":1,"graphId":"g","name":"Show","nodes":[)" +
                                 std::string(nodes) + R"(],"edges":[)" + std::string(edges) + "]}");
  EXPECT_TRUE(read) << read.error().display();
  return read ? std::move(*read) : TriggerGraph{};
}

const std::string kNodes =
    R"({"nodeType":"trigger","id":"t","kind":"button"},)"
    R"({"nodeType":"action","id":"a","kind":"setScale","target_object_id":"o","target":"All","states":{},)"
    R"("transitions":{},"priority":0,"enabled":true})";
const std::string kEdge = R"({"id":"e","fromNodeId":"t","toNodeId":"a","order":0})";
const TriggerGraph kValid = graph(kNodes, kEdge);
const TriggerGraph kOrphan = graph(R"({"nodeType":"trigger","id":"t","kind":"button"})", "");
constexpr std::string_view kTime = "2025-03-01T10:00:00.5Z";

// A file of the older kind: a bare graph; `sha256` empty means the right checksum.
std::string older_file(std::string_view kind, const TriggerGraph& data, std::string sha256 = {}) {
  if (sha256.empty()) sha256 = trigger_graph_checksum(data);
  return write_envelope({std::string(kind), 7, *text::parse_rfc3339(kTime), sha256},
                        [&](json::Writer& writer) { json::Codec<TriggerGraph>::write(writer, data); });
}

std::string state_file(const TriggerGraphDocument& data, std::string sha256 = {}) {
  if (sha256.empty()) sha256 = trigger_graph_document_checksum(data);
  return write_envelope({std::string(kTriggerGraphStateKind), 4, *text::parse_rfc3339(kTime), sha256},
                        [&](json::Writer& writer) { write_trigger_graph_document_data(writer, data); });
}

const TriggerGraphRevision kLane{3, *text::parse_rfc3339(kTime), kValid};

struct FailureCase {
  std::string name;
  std::string file;
  std::string display;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TriggerGraphStateFailureTest : public TempFolder, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TriggerGraphStateFailureTest, FailsWithItsText) {
  const fs::path path = dir() / "trigger-graph.doc";
  write_file(path, GetParam().file);
  const auto loaded = load_trigger_graph_document_blocking(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), GetParam().display);
  EXPECT_EQ(read_file(path), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerGraphStateFailureTest,
    ::testing::Values(
        FailureCase{"OlderKindWrongChecksum",
                    older_file(kTriggerGraphOlderKind, kValid, std::string(64, '0')),
                    "document checksum mismatch"},
        FailureCase{"OlderKindOrphanNode", older_file(kTriggerGraphOlderKind, kOrphan),
                    R"(trigger graph validation failed: [Orphan("t")])"},
        // No conversion is tried once the state kind has read: a bare graph would not have.
        FailureCase{"StateKindWrongChecksum", state_file({kLane, std::nullopt}, std::string(64, 'a')),
                    "document checksum mismatch"},
        FailureCase{"StateKindUppercaseChecksum",
                    [] {
                      std::string upper = trigger_graph_document_checksum({kLane, kLane});
                      for (char& c : upper)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                      return state_file({kLane, kLane}, upper);
                    }(),
                    "document checksum mismatch"},
        FailureCase{"StateKindInvalidPublishedLane",
                    state_file({kLane, TriggerGraphRevision{3, *text::parse_rfc3339(kTime), kOrphan}}),
                    R"(trigger graph validation failed: [Orphan("t")])"},
        FailureCase{"BareGraphUnderThirdKind", older_file("QuillmereGraph", kValid),
                    "document kind mismatch: expected QuillmereTriggerGraph, found QuillmereGraph"},
        // The state-kind reading fails, so the older kind is tried, and its own failure is reported.
        FailureCase{
            "StateKindWhoseDataDoesNotRead",
            R"({"kind":"QuillmereTriggerGraphState","revision":1,"updatedAtUtc":"2025-03-01T10:00:00Z","sha256":"x","data":{"draft":5}})",
            "document JSON failed: missing field `schemaVersion` at line 1 column 119"},
        FailureCase{"NotJson", "{", "document JSON failed: EOF while parsing an object at line 1 column 1"},
        FailureCase{"EmptyFile", "", "document JSON failed: EOF while parsing a value at line 1 column 0"},
        FailureCase{"BlanksOnly", " \n\t ",
                    "document JSON failed: EOF while parsing a value at line 2 column 2"},
        // The draft lane is checked first and ends the check: the published lane's issues are not listed.
        FailureCase{"BothLanesInvalid",
                    state_file({TriggerGraphRevision{3, *text::parse_rfc3339(kTime), kOrphan},
                                TriggerGraphRevision{
                                    2, *text::parse_rfc3339(kTime),
                                    graph(R"({"nodeType":"trigger","id":"p","kind":"button"})", "")}}),
                    R"(trigger graph validation failed: [Orphan("t")])"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TempFolderTest, MissingFileLoadsAsNone) {
  const auto loaded =
      load_trigger_graph_document_blocking(dir() / "workspaces" / "demo" / "trigger-graph.doc");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(fs::exists(dir() / "workspaces"));
}

TEST_F(TempFolderTest, StateKindLoadsAsWritten) {
  const fs::path path = dir() / "trigger-graph.doc";
  const TriggerGraphDocument stored{kLane, std::nullopt};
  write_file(path, state_file(stored));
  const auto loaded = load_trigger_graph_document_blocking(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->kind, kTriggerGraphStateKind);
  EXPECT_EQ((*loaded)->revision, 4u);
  EXPECT_EQ((*loaded)->data, stored);
}

TEST_F(TempFolderTest, OlderKindBecomesBothLanesAtItsRevisionAndFileStays) {
  const fs::path path = dir() / "trigger-graph.doc";
  const std::string file = older_file(kTriggerGraphOlderKind, kValid);
  write_file(path, file);
  const auto loaded = load_trigger_graph_document_blocking(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  const TriggerGraphState& state = **loaded;
  EXPECT_EQ(state.kind, kTriggerGraphStateKind);
  EXPECT_EQ(state.revision, 7u);
  EXPECT_EQ(state.sha256, trigger_graph_checksum(kValid));
  const TriggerGraphRevision lane{7, *text::parse_rfc3339(kTime), kValid};
  EXPECT_EQ(state.data, (TriggerGraphDocument{lane, lane}));
  EXPECT_EQ(read_file(path), file);
}

// ---- saving --------------------------------------------------------------------------------------

const TriggerGraph kOther = graph(kNodes + "," + R"({"nodeType":"trigger","id":"t2","kind":"button"})",
                                  kEdge + "," + R"({"id":"e2","fromNodeId":"t2","toNodeId":"a","order":1})");

TriggerGraphRevision lane_of(std::uint64_t revision, const TriggerGraph& g) {
  return TriggerGraphRevision{revision, *text::parse_rfc3339(kTime), g};
}

class TriggerGraphSave : public TempFolder {
 protected:
  fs::path path() const { return dir() / "workspaces" / "demo" / "trigger-graph.doc"; }
  fs::path backup() const { return trigger_graph_backup_path(path()); }

  TriggerGraphState save(const TriggerGraphDocument& document, std::uint64_t previous) {
    auto saved = save_trigger_graph_document_blocking(path(), document, previous);
    EXPECT_TRUE(saved) << saved.error().display();
    return saved ? std::move(*saved) : TriggerGraphState{};
  }
};

TEST_F(TriggerGraphSave, FirstSaveCreatesRevisionOneWithoutBackupAndLoadsBackEqual) {
  const TriggerGraphDocument document{lane_of(1, kValid), std::nullopt};
  const TriggerGraphState saved = save(document, 0);
  EXPECT_EQ(saved.kind, kTriggerGraphStateKind);
  EXPECT_EQ(saved.revision, 1u);
  EXPECT_EQ(saved.data, document);
  EXPECT_EQ(saved.sha256, trigger_graph_document_checksum(document));
  EXPECT_FALSE(fs::exists(backup()));

  const auto loaded = load_trigger_graph_document_blocking(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->revision, saved.revision);
  EXPECT_EQ((*loaded)->updated_at_utc, saved.updated_at_utc);
  EXPECT_EQ((*loaded)->sha256, saved.sha256);
  EXPECT_EQ((*loaded)->data, document);
  const std::string text = read_file(path());
  EXPECT_TRUE(text.starts_with("{\n  \"kind\": \"QuillmereTriggerGraphState\",\n  \"revision\": 1,\n"))
      << text;
}

TEST_F(TriggerGraphSave, BackupHoldsTheBytesOfTheSaveBefore) {
  save({lane_of(1, kValid), std::nullopt}, 0);
  const std::string first = read_file(path());
  const TriggerGraphState second = save({lane_of(2, kOther), lane_of(2, kValid)}, 1);
  EXPECT_EQ(second.revision, 2u);
  EXPECT_EQ(read_file(backup()), first);
  const std::string second_bytes = read_file(path());
  save({lane_of(3, kValid), lane_of(2, kValid)}, 2);
  EXPECT_EQ(read_file(backup()), second_bytes);
  EXPECT_FALSE(has_temporary_folder());
}

// The backup copies whatever the file held, even bytes that do not load; the next save replaces it.
TEST_F(TriggerGraphSave, BackupKeepsAnOlderKindFileByteForByte) {
  fs::create_directories(path().parent_path());
  const std::string older = older_file(kTriggerGraphOlderKind, kValid);
  write_file(path(), older);
  const TriggerGraphState saved = save({lane_of(8, kOther), lane_of(7, kValid)}, 7);
  EXPECT_EQ(saved.revision, 8u);
  EXPECT_EQ(read_file(backup()), older);
  const auto loaded = load_trigger_graph_document_blocking(path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->kind, kTriggerGraphStateKind);
}

struct RefusedSave {
  std::string name;
  TriggerGraphDocument document;
  std::uint64_t previous;
  std::string display;
};

void PrintTo(const RefusedSave& c, std::ostream* os) { *os << c.name; }

class RefusedSaveTest : public TriggerGraphSave, public ::testing::WithParamInterface<RefusedSave> {};

// A refused save touches neither the document nor the backup.
TEST_P(RefusedSaveTest, LeavesDocumentAndBackupAsTheyWere) {
  save({lane_of(1, kValid), std::nullopt}, 0);
  save({lane_of(2, kOther), std::nullopt}, 1);
  const std::string document = read_file(path());
  const std::string backed_up = read_file(backup());

  const auto refused = save_trigger_graph_document_blocking(path(), GetParam().document, GetParam().previous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), GetParam().display);
  EXPECT_EQ(read_file(path()), document);
  EXPECT_EQ(read_file(backup()), backed_up);
  EXPECT_FALSE(has_temporary_folder());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSaveTest,
    ::testing::Values(
        RefusedSave{"InvalidPublishedLane",
                    {lane_of(3, kValid), lane_of(3, kOrphan)},
                    2,
                    R"(trigger graph validation failed: [Orphan("t")])"},
        RefusedSave{"InvalidDraftLane",
                    {lane_of(3, kOrphan), std::nullopt},
                    2,
                    R"(trigger graph validation failed: [Orphan("t")])"},
        // Refused before the backup, so the backup still holds the save before.
        RefusedSave{"RevisionAtItsLargestValue",
                    {lane_of(3, kValid), std::nullopt},
                    UINT64_MAX,
                    "document I/O failed: document revision is at its largest value and cannot be raised"}),
    [](const auto& info) { return info.param.name; });

struct FailedWrite {
  std::string name;
  int write;  // 0: the backup, 1: the document
  AtomicWriteStep step;
};

void PrintTo(const FailedWrite& c, std::ostream* os) { *os << c.name; }

class FailedWriteTest : public TriggerGraphSave, public ::testing::WithParamInterface<FailedWrite> {};

// Whatever step fails, the document stays whole as it was; once the backup is written it holds
// that document's bytes, before that the backup from the save before.
TEST_P(FailedWriteTest, LeavesThePreviousDocumentWhole) {
  save({lane_of(1, kValid), std::nullopt}, 0);
  const std::string first = read_file(path());
  save({lane_of(2, kOther), std::nullopt}, 1);
  const std::string document = read_file(path());

  int writes = -1;
  const persistence::AtomicWriteFault fault = [&](AtomicWriteStep step) {
    if (step == AtomicWriteStep::CreateFolder) ++writes;
    if (writes == GetParam().write && step == GetParam().step)
      return std::make_error_code(std::errc::io_error);
    return std::error_code{};
  };
  const auto failed =
      save_trigger_graph_document_blocking(path(), {lane_of(3, kValid), std::nullopt}, 2, fault);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().document(), nullptr);
  EXPECT_TRUE(failed.error().display().starts_with("document I/O failed: ")) << failed.error().display();
  EXPECT_EQ(read_file(path()), document);
  EXPECT_EQ(read_file(backup()), GetParam().write == 0 ? first : document);
  EXPECT_FALSE(has_temporary_folder());
  const auto loaded = load_trigger_graph_document_blocking(path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->revision, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedWriteTest,
    ::testing::Values(FailedWrite{"BackupCreateFolder", 0, AtomicWriteStep::CreateFolder},
                      FailedWrite{"BackupWrite", 0, AtomicWriteStep::Write},
                      FailedWrite{"BackupRename", 0, AtomicWriteStep::Rename},
                      FailedWrite{"BackupFlushFolder", 0, AtomicWriteStep::FlushFolder},
                      FailedWrite{"DocumentCreateFile", 1, AtomicWriteStep::CreateFile},
                      FailedWrite{"DocumentFlushFile", 1, AtomicWriteStep::FlushFile},
                      FailedWrite{"DocumentRename", 1, AtomicWriteStep::Rename},
                      FailedWrite{"DocumentFlushFolder", 1, AtomicWriteStep::FlushFolder}),
    [](const auto& info) { return info.param.name; });

// A file where the document's folder should be: the read before the backup fails, nothing is written.
TEST_F(TriggerGraphSave, UnreadableFolderFailsBeforeAnyWrite) {
  fs::create_directories(path().parent_path().parent_path());
  write_file(path().parent_path(), "not a folder");
  const auto failed = save_trigger_graph_document_blocking(path(), {lane_of(1, kValid), std::nullopt}, 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("document I/O failed: ")) << failed.error().display();
  EXPECT_EQ(read_file(path().parent_path()), "not a folder");
}

TEST_F(TriggerGraphSave, AsynchronousSaveRunsOnThePool) {
  async::BlockingPool pool(1);
  const fs::path target = path();
  const TriggerGraphDocument document{lane_of(1, kValid), std::nullopt};
  const auto saved = qm::test::run_coroutine(save_trigger_graph_document(pool, target, document, 0));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->revision, 1u);
  const auto loaded = load_trigger_graph_document_blocking(target);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->data, document);
}

}  // namespace
}  // namespace qm::trigger_graph
