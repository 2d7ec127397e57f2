#include "host/data_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "support/temp_folder.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;

class DataFolderCreation : public ::testing::Test {
 protected:
  test::TempFolder folder_;
  const fs::path root_ = folder_.path();
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST_F(DataFolderCreation, CreatesMissingParentsAndAPrivateFolder) {
  const auto target = root_ / "share" / "HalvexMR" / "Quillmere";
  EXPECT_FALSE(create_data_folder(target));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(mode_of(target), 0700u) << "documents and credentials are for the owner only";
  EXPECT_FALSE(create_data_folder(target)) << "an existing folder is fine";
  EXPECT_FALSE(create_data_folder(root_ / "trailing" / "")) << "a trailing separator is fine";
  EXPECT_TRUE(fs::is_directory(root_ / "trailing"));
}

TEST_F(DataFolderCreation, LeavesTheModeOfAnExistingFolderAlone) {
  fs::create_directory(root_ / "mine");
  ::chmod((root_ / "mine").c_str(), 0750);
  EXPECT_FALSE(create_data_folder(root_ / "mine"));
  EXPECT_EQ(mode_of(root_ / "mine"), 0750u);
}

TEST_F(DataFolderCreation, FileWhereTheFolderShouldBeFails) {
  std::ofstream(root_ / "data") << "x";
  EXPECT_EQ(create_data_folder(root_ / "data").value(), EEXIST);
  EXPECT_EQ(create_data_folder(root_ / "data" / "inner").value(), ENOTDIR);
}

class DataFolderLocking : public DataFolderCreation {};

TEST_F(DataFolderLocking, OneHolderAtATimeAndTheFileStays) {
  auto first = DataFolderLock::take(root_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::is_regular_file(root_ / ".quillmere.lock"));

  // A second open of the file is another holder, even in this process.
  auto second = DataFolderLock::take(root_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().in_use);

  { const DataFolderLock released = std::move(first).value(); }
  EXPECT_TRUE(DataFolderLock::take(root_)) << "a released lock can be taken again";
  EXPECT_TRUE(fs::is_regular_file(root_ / ".quillmere.lock")) << "never deleted";
}

// The descriptor must not pass to the children the service starts: an optimizer left running
// after a crash would keep the folder locked.
TEST_F(DataFolderLocking, TheLockFileIsClosedOnExec) {
  auto lock = DataFolderLock::take(root_);
  ASSERT_TRUE(lock);
  std::optional<int> flags;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == root_ / ".quillmere.lock") {
      flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    }
  }
  ASSERT_TRUE(flags);
  EXPECT_TRUE(*flags & FD_CLOEXEC);
}

struct LockFailureCase {
  const char* name;
  const char* folder_entry;  // what stands at "<data folder>/.quillmere.lock", or nothing
  bool missing_folder;
  int error;
};

class DataFolderLockFailure : public DataFolderCreation,
                              public ::testing::WithParamInterface<LockFailureCase> {};

TEST_P(DataFolderLockFailure, IsTheSystemsErrorNotInUse) {
  const fs::path data = root_ / "data";
  if (!GetParam().missing_folder) fs::create_directory(data);
  if (std::string(GetParam().folder_entry) == "folder") fs::create_directory(data / ".quillmere.lock");
  if (std::string(GetParam().folder_entry) == "link") {
    std::ofstream(root_ / "target") << "x";
    fs::create_symlink(root_ / "target", data / ".quillmere.lock");
  }
  auto lock = DataFolderLock::take(data);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().in_use);
  EXPECT_EQ(lock.error().os.value(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFolderLockFailure,
    ::testing::Values(LockFailureCase{"FolderWhereTheLockFileShouldBe", "folder", false, EISDIR},
                      LockFailureCase{"LinkWhereTheLockFileShouldBe", "link", false, ELOOP},
                      LockFailureCase{"NoDataFolder", "", true, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::host
