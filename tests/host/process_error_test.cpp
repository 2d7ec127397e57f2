#include "host/process_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace qm::host {
namespace {

struct Rendering {
  const char* name;
  ProcessError error;
  std::string debug_form;
  std::string display;
};

class ProcessErrorTest : public ::testing::TestWithParam<Rendering> {};

TEST_P(ProcessErrorTest, RendersBothForms) {
  EXPECT_EQ(GetParam().error.debug_form(), GetParam().debug_form);
  EXPECT_EQ(GetParam().error.display(), GetParam().display);
}

// Kept out of the macro: raw strings inside macro arguments trip the preprocessor.
const std::vector<Rendering> kRenderings{
    Rendering{"AddressInUse", ProcessError::os(EADDRINUSE),
              R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })",
              "Address already in use (os error 98)"},
    Rendering{"FileExists", ProcessError::os(EEXIST),
              R"(Os { code: 17, kind: AlreadyExists, message: "File exists" })", "File exists (os error 17)"},
    Rendering{"CommandLineText", ProcessError::other("Usage: \"q\"\n\tC:\\x"),
              R"(Custom { kind: Other, error: "Usage: \"q\"\n\tC:\\x" })", "Usage: \"q\"\n\tC:\\x"},
    Rendering{"BareText", ProcessError::text("player asset root not found: /p (x)"),
              R"~("player asset root not found: /p (x)")~", "player asset root not found: /p (x)"},
    Rendering{"Wrapped", ProcessError::wrapped("Kind { expected: \"a\" }", "kind a"),
              "Kind { expected: \"a\" }", "kind a"},
};

INSTANTIATE_TEST_SUITE_P(Forms, ProcessErrorTest, ::testing::ValuesIn(kRenderings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessErrorCode, OnlyErrorsWithAnErrnoCarryACode) {
  EXPECT_EQ(ProcessError::os(EADDRINUSE).os_code(), EADDRINUSE);
  EXPECT_FALSE(ProcessError::other("x").os_code());
  EXPECT_FALSE(ProcessError::wrapped("Checksum", "document checksum mismatch").os_code());
  EXPECT_EQ(ProcessError::wrapped("Io(…)", "document I/O failed: …", EISDIR).os_code(), EISDIR)
      << "a document that could not be read keeps its errno";
}

}  // namespace
}  // namespace qm::host
