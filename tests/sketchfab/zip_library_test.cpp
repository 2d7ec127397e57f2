#include "sketchfab/zip_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::sketchfab {
namespace {

TEST(ZipLibrary, LoadsTheReaderWithEveryFunctionTheCheckCalls) {
  const auto& zip = zip_library();
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_NE(zip->discard, nullptr);
  EXPECT_NE(zip->source_function_create, nullptr);
  EXPECT_NE(zip->stat_init, nullptr);
  // A call through the table reaches the real reader.
  zip_stat_t stat;
  stat.valid = ZIP_STAT_SIZE;
  zip->stat_init(&stat);
  EXPECT_EQ(stat.valid, 0u);
  zip_error_t error;
  zip->error_init(&error);
  zip->error_set(&error, ZIP_ER_NOENT, 0);
  EXPECT_EQ(zip->error_code_zip(&error), ZIP_ER_NOENT);
  zip->error_fini(&error);
}

struct UnloadableCase {
  const char* name;
  const char* file;
  std::string expected_part;  // found in the message
};

class ZipLibraryUnloadable : public ::testing::TestWithParam<UnloadableCase> {};

TEST_P(ZipLibraryUnloadable, SaysWhyInsteadOfCallingThroughANullFunction) {
  const auto loaded = load_zip_library(GetParam().file);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find(GetParam().expected_part), std::string::npos) << loaded.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZipLibraryUnloadable,
    ::testing::Values(UnloadableCase{"Missing", "libzip-missing.so.0", "libzip-missing.so.0"},
                      UnloadableCase{"NotTheReader", "libz.so.1", "libz.so.1 lacks zip_discard"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::sketchfab
