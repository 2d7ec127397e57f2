#include "platform/credential_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "HalvexXR/Quillmere/QuestRuntimePairing";

mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class CredentialFilesTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  CredentialFiles files{temp / "data" / "credentials"};
};

TEST_F(CredentialFilesTest, WrittenBytesReadBackAndRemoveLeavesNothing) {
  const std::string blob("\x00\x01secret\xff", 9);
  ASSERT_TRUE(files.write(kTarget, blob));
  auto read = files.read(kTarget);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, blob);
  EXPECT_TRUE(fs::is_regular_file(files.folder() / "HalvexXR%2FQuillmere%2FQuestRuntimePairing"));

  ASSERT_TRUE(files.remove(kTarget));
  read = files.read(kTarget);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(files.remove(kTarget)) << "removing twice succeeds";
}

TEST_F(CredentialFilesTest, MissingFolderReadsAsNothingAndRemovesAsSuccess) {
  auto read = files.read(kTarget);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(files.remove(kTarget));
  EXPECT_FALSE(fs::exists(files.folder())) << "reading and removing create nothing";
}

TEST_F(CredentialFilesTest, ReplacingKeepsOnlyTheNewBytes) {
  ASSERT_TRUE(files.write(kTarget, std::string(1000, 'a')));
  ASSERT_TRUE(files.write(kTarget, "b"));
  EXPECT_EQ(**files.read(kTarget), "b");
  std::vector<fs::path> entries(fs::directory_iterator(files.folder()), fs::directory_iterator());
  EXPECT_EQ(entries.size(), 1u) << "no temporary folder is left beside the credential";
}

struct NameCase {
  std::string target;
  std::string file_name;
};

class CredentialFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CredentialFileNameTest, TargetIsPercentEncodedOutsidePlainNameBytes) {
  const CredentialFiles files("/credentials");
  EXPECT_EQ(files.file_for(GetParam().target).filename().string(), GetParam().file_name);
}

INSTANTIATE_TEST_SUITE_P(Targets, CredentialFileNameTest,
                         ::testing::Values(NameCase{"HalvexMR/Sketchfab", "HalvexMR%2FSketchfab"},
                                           NameCase{"Az09._-", "Az09._-"}, NameCase{"a b%", "a%20b%25"},
                                           NameCase{"\xc3\xa9", "%C3%A9"}, NameCase{".", "%2E"},
                                           NameCase{"..", "%2E."}, NameCase{".atomicwrite", "%2Eatomicwrite"},
                                           NameCase{"a.b", "a.b"}));

// Permissions are set exactly, so a permissive umask opens nothing and a strict one locks the
// service out of nothing.
class CredentialFileModeTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(CredentialFileModeTest, FolderIs0700AndFileIs0600WhateverTheUmask) {
  test::TempFolder temp;
  const CredentialFiles files(temp / "credentials");
  const mode_t previous = ::umask(GetParam());
  const auto written = files.write(kTarget, "token");
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(permission_bits(files.folder()), 0700u);
  EXPECT_EQ(permission_bits(files.file_for(kTarget)), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CredentialFileModeTest, ::testing::Values(0000, 0022, 0077, 0277));

TEST_F(CredentialFilesTest, WidenedFolderIsTightenedOnWrite) {
  fs::create_directories(files.folder());
  ::chmod(files.folder().c_str(), 0777);
  ASSERT_TRUE(files.write(kTarget, "token"));
  EXPECT_EQ(permission_bits(files.folder()), 0700u);
}

// What stands where a credential should be is refused, never followed or waited on.
TEST_F(CredentialFilesTest, ReadRefusesLinksFoldersPipesAndOversizedFiles) {
  fs::create_directories(files.folder());
  const auto elsewhere = temp.write_file("elsewhere", "not a credential");

  fs::create_symlink(elsewhere, files.file_for("link"));
  fs::create_directory(files.file_for("folder"));
  ASSERT_EQ(::mkfifo(files.file_for("pipe").c_str(), 0600), 0);
  temp.write_file("data/credentials/big", std::string(CredentialFiles::kMaxBytes + 1, 'x'));
  temp.write_file("data/credentials/fits", std::string(CredentialFiles::kMaxBytes, 'x'));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"link", "failed to read credential file: Too many levels of symbolic links (os error 40)"},
      {"folder", "failed to read credential file: Is a directory (os error 21)"},
      {"pipe", "failed to read credential file: Invalid argument (os error 22)"},
      {"big", "failed to read credential file: File too large (os error 27)"},
  };
  for (const auto& [target, text] : cases) {
    const auto read = files.read(target);
    ASSERT_FALSE(read) << target;
    EXPECT_EQ(read.error().display(), text);
  }
  const auto fits = files.read("fits");
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)->size(), CredentialFiles::kMaxBytes);
}

TEST_F(CredentialFilesTest, LinkedFolderIsRefused) {
  fs::create_directories(temp / "real");
  fs::create_directories(temp / "data");
  fs::create_directory_symlink(temp / "real", files.folder());
  const auto read = files.read(kTarget);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "failed to read credential file: Not a directory (os error 20)");
  const auto written = files.write(kTarget, "token");
  ASSERT_FALSE(written);
  EXPECT_TRUE(fs::is_empty(temp / "real"));
}

TEST_F(CredentialFilesTest, FailedWriteKeepsTheStoredBytes) {
  ASSERT_TRUE(files.write(kTarget, "old"));
  const auto oversized = files.write(kTarget, std::string(CredentialFiles::kMaxBytes + 1, 'n'));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().display(), "failed to write credential file: File too large (os error 27)");
  EXPECT_EQ(**files.read(kTarget), "old");
}

TEST_F(CredentialFilesTest, FileInPlaceOfTheFolderFailsEveryCallWithItsText) {
  temp.write_file("data/credentials", "a file, not a folder");
  const auto written = files.write(kTarget, "token");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "failed to write credential file: Not a directory (os error 20)");
  const auto removed = files.remove(kTarget);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "failed to delete credential file: Not a directory (os error 20)");
  EXPECT_FALSE(files.read(kTarget));
}

TEST_F(CredentialFilesTest, EmptyTargetIsRefused) {
  EXPECT_FALSE(files.write("", "x"));
  EXPECT_FALSE(files.read(""));
  EXPECT_FALSE(files.remove(""));
  EXPECT_FALSE(fs::exists(files.folder()));
}

std::string blob_of(int writer) { return std::string(16 * 1024 + writer, static_cast<char>('a' + writer)); }

bool is_whole_blob(const std::string& bytes) {
  if (bytes.size() < 16 * 1024) return false;
  const int writer = static_cast<int>(bytes.size()) - 16 * 1024;
  return bytes == blob_of(writer);
}

TEST_F(CredentialFilesTest, ParallelSavesNeverTearTheFile) {
  constexpr int kWriters = 4;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  ASSERT_TRUE(files.write(kTarget, blob_of(0)));
  std::thread reader([&] {
    while (!done.load()) {
      const auto read = files.read(kTarget);
      if (!read || !read->has_value() || !is_whole_blob(**read)) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < 30; ++i) {
        if (!files.write(kTarget, blob_of(writer))) failures.fetch_add(1);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(is_whole_blob(**files.read(kTarget)));
}

TEST_F(CredentialFilesTest, KillDuringSavesLeavesTheOldOrTheNewCredential) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_us(0, 1500);
  ASSERT_TRUE(files.write(kTarget, blob_of(0)));
  for (int kill = 1; kill <= 30; ++kill) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(started[0]);
      const char one = 1;
      if (::write(started[1], &one, 1) != 1) ::_exit(5);
      for (int i = 1;; ++i) {
        if (!files.write(kTarget, blob_of(i % 7))) ::_exit(4);
      }
    }
    ::close(started[1]);
    char one = 0;
    ASSERT_EQ(::read(started[0], &one, 1), 1);
    ::close(started[0]);
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(random));
    while (std::chrono::steady_clock::now() < kill_at) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself with status " << WEXITSTATUS(status);

    const auto read = files.read(kTarget);
    ASSERT_TRUE(read) << "after kill " << kill << ": " << read.error().display();
    ASSERT_TRUE(read->has_value());
    EXPECT_TRUE(is_whole_blob(**read)) << "after kill " << kill;
  }
}

}  // namespace
}  // namespace qm::platform
