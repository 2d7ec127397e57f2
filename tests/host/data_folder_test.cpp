#include "host/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

}  // namespace
}  // namespace qm::host
