#include "asset_server/request_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::asset_server {
namespace {

struct PathCase {
  std::string input;
  std::optional<std::string> expected;
};

class NormalizeAssetRequestPath : public testing::TestWithParam<PathCase> {};

TEST_P(NormalizeAssetRequestPath, GivesCanonicalSpellingOrRefuses) {
  EXPECT_EQ(normalize_asset_request_path(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeAssetRequestPath,
    testing::Values(PathCase{"/%5CDuck%20Model.glb", "/Duck Model.glb"}, PathCase{"", "/manifest.json"},
                    PathCase{"///", "/manifest.json"}, PathCase{"/", "/manifest.json"},
                    PathCase{"/a/b.glb", "/a/b.glb"}, PathCase{"\\\\a\\b", "/a/b"},
                    // '%' without two hex digits stays; '+' stays '+'.
                    PathCase{"/100%.glb", "/100%.glb"}, PathCase{"/a%4", "/a%4"}, PathCase{"/a+b", "/a+b"},
                    // Decoded once only: %25 gives a literal '%' that is not decoded again.
                    PathCase{"/%2541", "/%41"}, PathCase{"/%252e%252e/x", "/%2e%2e/x"},
                    // Only a real '?' starts the query; an encoded one belongs to the file name.
                    PathCase{"/a%3Fb", "/a?b"}, PathCase{"/a?b=%2F", "/a"}, PathCase{"/?x", "/manifest.json"},
                    // White space trimmed at both ends, also Unicode white space.
                    PathCase{"%20/a.glb%20", "/a.glb"}, PathCase{"/%20a.glb", "/ a.glb"},
                    PathCase{"%E2%80%83/a", "/a"}, PathCase{"%09/a%0A", "/a"},
                    PathCase{"/%2e%2e/%2E%2E/etc/passwd", "/../../etc/passwd"},
                    PathCase{"/caf%C3%A9.glb", "/caf\xC3\xA9.glb"},
                    // Not UTF-8, overlong forms and surrogates included.
                    PathCase{"/%FF", std::nullopt}, PathCase{"/%C0%AE%C0%AE/x", std::nullopt},
                    PathCase{"/%C0%AF", std::nullopt}, PathCase{"/%E0%80%AE", std::nullopt},
                    PathCase{"/%ED%A0%80", std::nullopt}, PathCase{"/%F4%90%80%80", std::nullopt},
                    PathCase{"/\xC3", std::nullopt},
                    // Control characters are kept: a catalogue file may be named with one (the
                    // folder lookup refuses them).
                    PathCase{"/a%00.glb", std::string("/a\0.glb", 7)},
                    PathCase{"/a%01b",
                             "/a\x01"
                             "b"},
                    PathCase{"/a%7Fb",
                             "/a\x7F"
                             "b"},
                    PathCase{"/a%C2%85b",
                             "/a\xC2\x85"
                             "b"},
                    PathCase{"/a%0Ab", "/a\nb"}));

struct ControlCase {
  std::string text;
  bool holds;
};

class HoldsControlCharacter : public testing::TestWithParam<ControlCase> {};

TEST_P(HoldsControlCharacter, FindsC0DelAndC1Controls) {
  EXPECT_EQ(holds_control_character(GetParam().text), GetParam().holds) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, HoldsControlCharacter,
                         testing::Values(ControlCase{std::string("/a\0b", 4), true},
                                         ControlCase{"/a\x1F", true}, ControlCase{"/a\x7F", true},
                                         ControlCase{"/a\xC2\x80", true}, ControlCase{"/a\xC2\x9F", true},
                                         // U+00A0 and U+00E9 follow the same lead byte but are not controls.
                                         ControlCase{"/a\xC2\xA0", false},
                                         ControlCase{"/caf\xC3\xA9 b~.glb", false}, ControlCase{"", false}));

}  // namespace
}  // namespace qm::asset_server
