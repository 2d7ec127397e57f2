// The temporary names of the writers that use mkstemp, as the start-up sweep matches them.

#include "platform/mkstemp_name.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

// What mkstemp really makes of the template is what the matcher must know.
TEST(MkstempName, NamesMadeByMkstempMatchTheirTarget) {
  test::TempFolder folder;
  for (int i = 0; i < 20; ++i) {
    std::string pattern = mkstemp_template((folder.path() / "attribution.json").string());
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string name = std::filesystem::path(pattern).filename().string();
    EXPECT_TRUE(is_mkstemp_name_of(name, "attribution.json")) << name;
    EXPECT_FALSE(is_mkstemp_name_of(name, "attribution.jso")) << name;
  }
}

struct NameCase {
  const char* name;
  bool matches;  // as a temporary of "model.zip"
};

class MkstempNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MkstempNames, MatchOnlyTheTargetDotAndSixLettersOrDigits) {
  EXPECT_EQ(is_mkstemp_name_of(GetParam().name, "model.zip"), GetParam().matches) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, MkstempNames,
    ::testing::Values(NameCase{"model.zip.a1B2c3", true}, NameCase{"model.zip.000000", true},
                      NameCase{"model.zip", false}, NameCase{"model.zip.a1B2c", false},
                      NameCase{"model.zip.a1B2c3d", false}, NameCase{"model.zip.a1-2c3", false},
                      NameCase{"model.zip-a1B2c3", false}, NameCase{"other.zip.a1B2c3", false},
                      NameCase{"xmodel.zip.a1B2c", false}));

}  // namespace
}  // namespace qm::platform
