// Reading a whole file under a size cap: the size the file shows decides before any read, and a
// file that grows past the cap while it is read still fails rather than fill memory.

#include "platform/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

struct CapCase {
  const char* name;
  std::size_t size;
  std::uint64_t cap;
  bool read;
};

class RegularFileCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(RegularFileCap, ReadsUpToTheCapAndRefusesAnythingLarger) {
  const CapCase& c = GetParam();
  qm::test::TempFolder folder;
  const std::string content(c.size, 'x');
  const auto path = folder.write_file("file.json", content);
  auto bytes = read_regular_file(path, RegularFileLimits{.max_bytes = c.cap});
  if (c.read) {
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, content);
  } else {
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().value(), EFBIG);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RegularFileCap,
                         ::testing::Values(CapCase{"Empty", 0, 0, true}, CapCase{"AtCap", 10, 10, true},
                                           CapCase{"OneOver", 11, 10, false},
                                           CapCase{"LargerThanOneChunk", 200'000, 199'999, false},
                                           CapCase{"ManyChunksUnderCap", 200'000, 200'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// /proc files show size 0 yet have content: the cap holds on what is read, not only on the size.
TEST(RegularFileCap, FileThatShowsNoSizeIsStillCappedWhileRead) {
  auto whole = read_regular_file("/proc/self/status");
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 16u);
  auto capped = read_regular_file("/proc/self/status", RegularFileLimits{.max_bytes = 16});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().value(), EFBIG);
}

TEST(RegularFileCap, NamedPipeIsRefusedWithoutWaiting) {
  qm::test::TempFolder folder;
  const auto path = folder / "pipe.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto bytes = read_regular_file(path, RegularFileLimits{.max_bytes = 1024});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().value(), EINVAL);
}

}  // namespace
}  // namespace qm::platform

namespace qm::platform {
namespace {

// The mode is the one asked for whatever the umask, and a file written over keeps no old bytes.
TEST(WriteWholeFile, ReplacesTheContentAndSetsTheMode) {
  qm::test::TempFolder folder;
  const auto path = folder.write_file("manifest.json", std::string(100, 'o'));
  ASSERT_TRUE(write_whole_file(path, "new", 0640));
  EXPECT_EQ(read_regular_file(path).value(), "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(WriteWholeFile, MissingFolderIsReportedWithTheSystemError) {
  qm::test::TempFolder folder;
  const auto written = write_whole_file(folder / "missing" / "file", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), ENOENT);
}

}  // namespace
}  // namespace qm::platform
