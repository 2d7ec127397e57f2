#include "trigger_graph/store.hpp"

#include <gtest/gtest.h>

#include "persistence/temp_folder.hpp"

namespace qm::trigger_graph {
namespace {

namespace fs = std::filesystem;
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
        FailureCase{"NotJson", "{", "document JSON failed: EOF while parsing an object at line 1 column 1"}),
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

}  // namespace
}  // namespace qm::trigger_graph
