#include "persistence/atomic_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/temp_folder.hpp"

namespace qm::persistence {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public TempFolder {
 protected:
  bool temporary_folder_left() const { return has_temporary_folder(); }
  static std::string read(const fs::path& path) { return read_file(path); }
};

TEST_F(AtomicWriteTest, ReplacesExistingFileWholeAndLeavesNoTemporaryFolder) {
  const auto target = dir() / "scene.doc";
  ASSERT_FALSE(run_atomic_document_write(target, "first"));
  ASSERT_FALSE(run_atomic_document_write(target, "second, longer"));
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_FALSE(temporary_folder_left());
}

TEST_F(AtomicWriteTest, TemporaryFolderNameHasSixRandomCharactersAndFileName) {
  const auto target = dir() / "doc";
  fs::path seen;
  ASSERT_FALSE(run_atomic_document_write(target, "x", [&](AtomicWriteStep step) {
    if (step == AtomicWriteStep::Rename) {
      for (const auto& entry : fs::directory_iterator(dir())) {
        if (entry.path().filename().string().starts_with(".atomicwrite")) seen = entry.path();
      }
    }
    return std::error_code{};
  }));
  const std::string name = seen.filename().string();
  ASSERT_EQ(name.size(), std::string(".atomicwrite").size() + 6) << name;
  for (char c : name.substr(12)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  // The start-up sweep finds what a crash leaves by this matcher: it must know the name made.
  EXPECT_TRUE(is_atomic_write_folder_name(name)) << name;
}

TEST_F(AtomicWriteTest, FailsWhenTheFolderCannotBeMadeAndLeavesTargetAlone) {
  // A file where the parent folder should be: root ignores permissions, so this is how a
  // write is made to fail for real.
  const auto blocker = dir() / "not-a-folder";
  std::ofstream(blocker) << "x";
  const std::error_code ec = run_atomic_document_write(blocker / "doc", "new");
  EXPECT_TRUE(ec);
  EXPECT_EQ(read(blocker), "x");
}

struct FaultCase {
  AtomicWriteStep step;
  bool target_exists_before;
};

class AtomicWriteFaultTest : public AtomicWriteTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AtomicWriteFaultTest, FailedStepLeavesPreviousFileWholeAndNoTemporaryFolder) {
  const auto target = dir() / "mappings.doc";
  if (GetParam().target_exists_before) {
    ASSERT_FALSE(run_atomic_document_write(target, "previous document"));
  }
  const std::error_code injected = std::make_error_code(std::errc::no_space_on_device);
  const std::error_code ec = run_atomic_document_write(target, "replacement", [&](AtomicWriteStep step) {
    return step == GetParam().step ? injected : std::error_code{};
  });
  EXPECT_EQ(ec, injected);
  if (GetParam().target_exists_before) {
    EXPECT_EQ(read(target), "previous document");
  } else {
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_FALSE(temporary_folder_left());
}

INSTANTIATE_TEST_SUITE_P(EachStep, AtomicWriteFaultTest,
                         ::testing::Values(FaultCase{AtomicWriteStep::CreateFolder, true},
                                           FaultCase{AtomicWriteStep::CreateFile, true},
                                           FaultCase{AtomicWriteStep::Write, true},
                                           FaultCase{AtomicWriteStep::FlushFile, true},
                                           FaultCase{AtomicWriteStep::Rename, true},
                                           FaultCase{AtomicWriteStep::FlushFolder, true},
                                           FaultCase{AtomicWriteStep::FlushFolder, false},
                                           FaultCase{AtomicWriteStep::Write, false}));

// Saves of one path that overlap each work in a folder of their own: the last move wins whole, and
// no reader ever sees a mix of two contents.
TEST_F(AtomicWriteTest, OverlappingWritesOfOnePathNeverMixTheirContents) {
  const auto target = dir() / "scene.doc";
  constexpr int kWriters = 4;
  constexpr int kWritesEach = 25;
  const auto content = [](int writer) { return std::string(64 * 1024, static_cast<char>('a' + writer)); };
  std::atomic<int> failures{0};
  std::atomic<int> mixed{0};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < kWritesEach; ++i) {
        if (run_atomic_document_write(target, content(writer))) failures.fetch_add(1);
        const std::string seen = read(target);
        if (seen.size() != content(0).size() || seen.find_first_not_of(seen.front()) != std::string::npos) {
          mixed.fetch_add(1);
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_FALSE(temporary_folder_left());
}

TEST_F(AtomicWriteTest, BareFileNameIsWrittenInTheCurrentFolder) {
  const auto previous = fs::current_path();
  fs::current_path(dir());
  const std::error_code ec = run_atomic_document_write("bare.doc", "content");
  fs::current_path(previous);
  ASSERT_FALSE(ec);
  EXPECT_EQ(read(dir() / "bare.doc"), "content");
  EXPECT_FALSE(temporary_folder_left());
}

}  // namespace
}  // namespace qm::persistence
