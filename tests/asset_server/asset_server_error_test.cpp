#include "asset_server/asset_server_error.hpp"

#include <gtest/gtest.h>

namespace qm::asset_server {
namespace {

struct ErrorText {
  AssetServerError error;
  std::string text;
};

class AssetServerErrorText : public testing::TestWithParam<ErrorText> {};

// These texts end start-up in front of the user: each is kept byte for byte.
TEST_P(AssetServerErrorText, DisplaysTheStartUpText) {
  EXPECT_EQ(GetParam().error.display(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssetServerErrorText,
    testing::Values(
        ErrorText{AssetServerError::root_not_found("player asset root", "/srv/p",
                                                   "No such file or directory (os error 2)"),
                  "player asset root not found: /srv/p (No such file or directory (os error 2))"},
        ErrorText{
            AssetServerError::root_metadata_unavailable("Direridav content files root", "/srv/c",
                                                        "Permission denied (os error 13)"),
            "Direridav content files root metadata unavailable: /srv/c (Permission denied (os error 13))"},
        ErrorText{AssetServerError::root_not_directory("player asset root", "/srv/p.txt"),
                  "player asset root must be a directory: /srv/p.txt"},
        ErrorText{AssetServerError::folder_unreadable("/srv/c/Object3D", "Permission denied (os error 13)"),
                  "failed to read /srv/c/Object3D: Permission denied (os error 13)"},
        ErrorText{AssetServerError::file_unreadable("No such file or directory (os error 2)"),
                  "No such file or directory (os error 2)"}));

}  // namespace
}  // namespace qm::asset_server
