#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm::platform {
namespace {

struct KindCase {
  int code;
  const char* kind;
};

class OsErrorKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(OsErrorKind, NamesTheKind) { EXPECT_EQ(OsError{GetParam().code}.kind_name(), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Codes, OsErrorKind,
    ::testing::Values(KindCase{EADDRINUSE, "AddrInUse"}, KindCase{EADDRNOTAVAIL, "AddrNotAvailable"},
                      KindCase{EACCES, "PermissionDenied"}, KindCase{EPERM, "PermissionDenied"},
                      KindCase{ENOENT, "NotFound"}, KindCase{EEXIST, "AlreadyExists"},
                      KindCase{ENOTDIR, "NotADirectory"}, KindCase{ENOTCONN, "NotConnected"},
                      KindCase{EROFS, "ReadOnlyFilesystem"}, KindCase{EPROTO, "Uncategorized"}));

TEST(OsError, DebugFormQuotesTheSystemMessage) {
  EXPECT_EQ(OsError{ENOTCONN}.debug_form(),
            R"(Os { code: 107, kind: NotConnected, message: "Transport endpoint is not connected" })");
  EXPECT_EQ(OsError{ENOENT}.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError::from(std::make_error_code(std::errc::address_in_use)).code, EADDRINUSE);
}

}  // namespace
}  // namespace qm::platform
