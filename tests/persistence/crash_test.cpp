// A process that dies at any moment of a save must leave a document that loads whole, at a
// revision no lower than any save it finished.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>

#include "persistence/document.hpp"
#include "persistence/temp_folder.hpp"
#include "support/kill_while_saving.hpp"
#include "support/random_seed.hpp"

namespace qm::persistence {
namespace {

constexpr std::string_view kKind = "quillmere.scene.v1";

// The child: load, save the next revision, report it on the pipe, for ever.
[[noreturn]] void save_in_a_loop(const std::filesystem::path& path, int report_fd) {
  for (;;) {
    auto loaded = load_document_blocking<json::Value>(path, kKind);
    if (!loaded) ::_exit(3);
    const std::uint64_t revision = loaded->has_value() ? (*loaded)->revision : 0;
    json::Object data{{"revision", revision + 1}, {"padding", std::string(4 * 1024, 'p')}};
    auto saved = save_document_blocking(path, kKind, revision, json::Value(std::move(data)));
    if (!saved) ::_exit(4);
    const std::uint64_t written = saved->revision;
    if (::write(report_fd, &written, sizeof written) != sizeof written) ::_exit(5);
  }
}

TEST_F(TempFolderTest, DocumentSurvivesKillAtRandomMomentsOfSaving) {
  const auto path = dir() / "scene.doc";
  const std::uint32_t seed = qm::test::random_seed();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::uint64_t highest = 0;
  // A fixed number of kills, not a time budget, so a slow machine tests as much as a fast one.
  for (int kills = 1; kills <= 40; ++kills) {
    const auto got =
        test::kill_a_saver_at_random(random, [&](int report_fd) { save_in_a_loop(path, report_fd); });
    ASSERT_TRUE(got) << "after kill " << kills;
    const std::uint64_t reported = *got;

    const auto loaded = load_document_blocking<json::Value>(path, kKind);
    ASSERT_TRUE(loaded) << "after kill " << kills << ": " << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    const auto& document = **loaded;
    EXPECT_GE(document.revision, reported) << "after kill " << kills;
    EXPECT_GE(document.revision, highest) << "after kill " << kills;
    ASSERT_TRUE(document.data.find("revision"));
    EXPECT_EQ(document.data.find("revision")->as_uint(), document.revision);
    highest = document.revision;
  }
}

}  // namespace
}  // namespace qm::persistence
