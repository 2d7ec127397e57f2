/*
 * Tests project identity parsing and workspace paths. A table of ids and optional names is run
 * through both the string_view form and the owned form of the parser, and both must return the
 * same identity or the same error. A separate test checks that workspace_paths places every file
 * under <data>/workspaces/<id>.
 */
#include "workspace/identity.hpp"

#include <gtest/gtest.h>

#include "workspace/paths.hpp"

namespace qm::workspace {
namespace {

struct IdentityCase {
  std::string name;
  std::string id;
  std::optional<std::string> project_name;
  // Expected: an identity, or the error.
  std::optional<ProjectIdentity> identity;
  // The error is only checked when identity is empty. It defaults to Missing.
  ProjectIdentityError error = ProjectIdentityError::Missing;
};

// Lets gtest print the case name instead of dumping the struct's bytes.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class ParseIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ParseIdentityTest, BorrowedAndOwnedFormsAgree) {
  const IdentityCase& c = GetParam();
  std::optional<std::string_view> name_view;
  // The view refers to the case's own string, which outlives both parser calls.
  if (c.project_name) name_view = *c.project_name;
  const ProjectIdentityResult borrowed = parse_project_identity(c.id, name_view);
  const ProjectIdentityResult owned = parse_project_identity_owned(c.id, c.project_name);
  // Both results go through the same checks, so any difference between the two forms fails.
  for (const ProjectIdentityResult* result : {&borrowed, &owned}) {
    if (c.identity) {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ(result->value(), *c.identity);
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(), c.error);
    }
  }
}

// The table fixes these rules. The id is trimmed of ASCII and Unicode white space, and a blank id
// is Missing. A 2-character id is Invalid, 128 characters pass and 129 are Invalid. Inner spaces,
// slashes, accented letters and invalid UTF-8 are Invalid, while dots, underscores and case are
// kept. An invalid id fails whatever the name. The name is trimmed, keeps its inner spaces and
// becomes none when blank. The last lambda uses each case name as the test name suffix, so names
// must stay unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIdentityTest,
    ::testing::Values(
        IdentityCase{"TrimsSurroundingSpaces", "  demo-1  ", std::nullopt, ProjectIdentity{"demo-1", std::nullopt}},
        IdentityCase{"TrimsUnicodeWhiteSpace", "\u3000\u00a0demo\u2029", std::nullopt, ProjectIdentity{"demo", std::nullopt}},
        IdentityCase{"Empty", "", std::nullopt, std::nullopt, ProjectIdentityError::Missing},
        IdentityCase{"SpacesAndTabsOnly", " \t \t", std::nullopt, std::nullopt, ProjectIdentityError::Missing},
        IdentityCase{"TwoLetters", "ab", std::nullopt, std::nullopt, ProjectIdentityError::Invalid},
        IdentityCase{"ThreeDotsPass", "...", std::nullopt, ProjectIdentity{"...", std::nullopt}},
        IdentityCase{"Letters128", std::string(128, 'a'), std::nullopt, ProjectIdentity{std::string(128, 'a'), std::nullopt}},
        IdentityCase{"Letters129", std::string(129, 'a'), std::nullopt, std::nullopt, ProjectIdentityError::Invalid},
        IdentityCase{"InnerSpace", "de mo", std::nullopt, std::nullopt, ProjectIdentityError::Invalid},
        IdentityCase{"AccentedLetter", "d\u00e9mo", std::nullopt, std::nullopt, ProjectIdentityError::Invalid},
        IdentityCase{"Slash", "de/mo", std::nullopt, std::nullopt, ProjectIdentityError::Invalid},
        IdentityCase{"NotUtf8", "dem\xff", std::nullopt, std::nullopt, ProjectIdentityError::Invalid},
        IdentityCase{"InvalidWhateverTheName", "x", std::string("Show"), std::nullopt, ProjectIdentityError::Invalid},
        IdentityCase{"BlankNameIsNone", "demo", std::string(" \t "), ProjectIdentity{"demo", std::nullopt}},
        IdentityCase{"NameTrimmedKeepsInnerSpace", "demo", std::string(" Show A "), ProjectIdentity{"demo", "Show A"}},
        IdentityCase{"CaseKept", "Demo_2.x", std::nullopt, ProjectIdentity{"Demo_2.x", std::nullopt}}),
    [](const auto& info) { return info.param.name; });

TEST(WorkspacePaths, JoinsDataFolderWorkspacesAndId) {
  // Joined with '/', with no trailing separator on the directory.
  const WorkspacePaths paths = workspace_paths("/data", "demo-1");
  EXPECT_EQ(paths.dir, "/data/workspaces/demo-1");
  EXPECT_EQ(paths.registry, "/data/workspaces/demo-1/registry.doc");
  EXPECT_EQ(paths.mappings, "/data/workspaces/demo-1/mappings.doc");
  EXPECT_EQ(paths.trigger_graph, "/data/workspaces/demo-1/trigger-graph.doc");
  EXPECT_EQ(paths.scene, "/data/workspaces/demo-1/scene.doc");
}

}  // namespace
}  // namespace qm::workspace
