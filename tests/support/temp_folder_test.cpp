#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

TEST(TempFolder, WritesFilesAndRemovesEverythingAtTheEnd) {
  std::filesystem::path kept;
  {
    TempFolder folder;
    kept = folder.path();
    const auto file = folder.write_file("a/b/c.txt", "hello");
    EXPECT_EQ(file, folder / "a/b/c.txt");
    EXPECT_EQ(std::filesystem::file_size(file), 5u);
    TempFolder other;
    EXPECT_NE(other.path(), folder.path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace qm::test
