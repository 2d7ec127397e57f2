// A process killed at any moment of a trigger-graph save must leave both the document and its
// backup loadable: the document at a revision no lower than any save it finished, the backup one
// save behind it (or level with it when the kill fell between the two writes).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <random>

#include "persistence/temp_folder.hpp"
#include "support/kill_while_saving.hpp"
#include "support/random_seed.hpp"
#include "trigger_graph/store.hpp"

namespace qm::trigger_graph {
namespace {

using persistence::TempFolderTest;

// A valid graph that grows with the revision, so each save writes different bytes.
TriggerGraph graph_for(std::uint64_t revision) {
  std::string nodes =
      R"({"nodeType":"action","id":"a","kind":"setScale","target_object_id":"o","target":"All",)"
      R"("states":{},"transitions":{},"priority":0,"enabled":true})";
  std::string edges;
  for (std::uint64_t i = 0; i <= revision % 16; ++i) {
    const std::string id = std::to_string(i);
    nodes += R"(,{"nodeType":"trigger","id":"t)" + id + R"(","kind":"button"})";
    if (!edges.empty()) edges += ",";
    edges += R"({"id":"e)" + id + R"(","fromNodeId":"t)" + id + R"(","toNodeId":"a","order":)" + id + "}";
  }
  auto read = read_trigger_graph(R"({"schemaVersion":1,"graphId":"g","name":")" + std::string(2048, 'n') +
                                 R"(","nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}");
  if (!read) ::_exit(6);
  return std::move(*read);
}

// The child: load, save the next revision as the draft lane, report it on the pipe, for ever.
[[noreturn]] void save_in_a_loop(const std::filesystem::path& path, int report_fd) {
  for (;;) {
    auto loaded = load_trigger_graph_document_blocking(path);
    if (!loaded || !*loaded) ::_exit(3);
    const std::uint64_t revision = (*loaded)->revision;
    TriggerGraphDocument next = (*loaded)->data;
    next.draft = TriggerGraphRevision{revision + 1, text::UtcTime::now(), graph_for(revision + 1)};
    auto saved = save_trigger_graph_document_blocking(path, next, revision);
    if (!saved) ::_exit(4);
    const std::uint64_t written = saved->revision;
    if (::write(report_fd, &written, sizeof written) != sizeof written) ::_exit(5);
  }
}

TEST_F(TempFolderTest, DocumentAndBackupSurviveKillAtRandomMomentsOfSaving) {
  const auto path = dir() / "trigger-graph.doc";
  ASSERT_TRUE(save_trigger_graph_document_blocking(
      path, {TriggerGraphRevision{1, text::UtcTime::now(), graph_for(1)}, std::nullopt}, 0));
  const std::uint32_t seed = qm::test::random_seed();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::uint64_t highest = 1;
  // A fixed number of kills, not a time budget, so a slow machine tests as much as a fast one.
  for (int kills = 1; kills <= 30; ++kills) {
    const auto got =
        test::kill_a_saver_at_random(random, [&](int report_fd) { save_in_a_loop(path, report_fd); });
    ASSERT_TRUE(got) << "after kill " << kills;
    const std::uint64_t reported = *got;

    const auto document = load_trigger_graph_document_blocking(path);
    ASSERT_TRUE(document) << "after kill " << kills << ": " << document.error().display();
    ASSERT_TRUE(*document);
    const std::uint64_t revision = (*document)->revision;
    EXPECT_GE(revision, reported) << "after kill " << kills;
    EXPECT_GE(revision, highest) << "after kill " << kills;
    ASSERT_TRUE((*document)->data.draft);
    EXPECT_EQ((*document)->data.draft->graph, graph_for(revision)) << "after kill " << kills;

    const auto backup = load_trigger_graph_document_blocking(trigger_graph_backup_path(path));
    ASSERT_TRUE(backup) << "after kill " << kills << ": " << backup.error().display();
    ASSERT_TRUE(*backup);
    EXPECT_LE((*backup)->revision, revision) << "after kill " << kills;
    EXPECT_GE((*backup)->revision + 1, revision) << "after kill " << kills;
    highest = revision;
  }
}

}  // namespace
}  // namespace qm::trigger_graph
