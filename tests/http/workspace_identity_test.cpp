// Reading the project a request names: from headers and query, from headers and a JSON body, and
// the 409 answer when it names none.

#include "http/workspace_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using workspace::ProjectIdentity;
using workspace::ProjectIdentityError;

const std::string kMissing(workspace::project_identity_missing_message);
const std::string kInvalid(workspace::project_identity_invalid_message);

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// ---------------------------------------------------------------------------------------------
// Query lookup

struct QueryCase {
  const char* name;
  std::string query;
  std::string key;
  std::optional<std::string> found;
};

class QueryParameter : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryParameter, FindsFirstNonEmptyValueRaw) {
  const QueryCase& c = GetParam();
  const std::optional<std::string_view> found = query_parameter(c.query, c.key);
  ASSERT_EQ(found.has_value(), c.found.has_value()) << c.query;
  if (found) {
    EXPECT_EQ(*found, *c.found);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryParameter,
    ::testing::Values(QueryCase{"NoQuery", "", "projectId", std::nullopt},
                      QueryCase{"Single", "projectId=demo", "projectId", "demo"},
                      QueryCase{"Later", "a=1&projectId=demo&b=2", "projectId", "demo"},
                      QueryCase{"EmptyValueSkipped", "projectId=&projectId=gamma", "projectId", "gamma"},
                      QueryCase{"FirstWins", "projectId=one&projectId=two", "projectId", "one"},
                      QueryCase{"CaseSensitiveKey", "projectid=gamma", "projectId", std::nullopt},
                      QueryCase{"PieceWithoutEquals", "projectId&projectId=x", "projectId", "x"},
                      QueryCase{"SplitAtFirstEquals", "projectId=a=b", "projectId", "a=b"},
                      QueryCase{"NoDecoding", "projectName=My%20Room+x", "projectName", "My%20Room+x"},
                      QueryCase{"OnlyEmpty", "projectId=", "projectId", std::nullopt},
                      QueryCase{"EmptyPieces", "&&projectId=z&", "projectId", "z"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Identity from headers and query

struct IdentityCase {
  const char* name;
  std::vector<net::Header> headers;
  std::string query;
  // Either the identity or the failure message.
  std::optional<ProjectIdentity> identity;
  std::string message;
};

class RequestIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(RequestIdentity, ReadsHeadersThenQuery) {
  const IdentityCase& c = GetParam();
  net::Headers headers;
  for (const net::Header& h : c.headers) headers.add(h.name, h.value);
  const auto identity = request_workspace_identity(headers, c.query);
  if (c.identity) {
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(*identity, *c.identity);
  } else {
    ASSERT_FALSE(identity) << identity->project_id;
    EXPECT_EQ(identity.error(), c.message);
  }
}

ProjectIdentity named(std::string id, std::optional<std::string> name = std::nullopt) {
  return ProjectIdentity{std::move(id), std::move(name)};
}

IdentityCase ok(const char* name, std::vector<net::Header> headers, std::string query,
                ProjectIdentity identity) {
  return IdentityCase{name, std::move(headers), std::move(query), std::move(identity), {}};
}
IdentityCase refused(const char* name, std::vector<net::Header> headers, std::string query,
                     std::string message) {
  return IdentityCase{name, std::move(headers), std::move(query), std::nullopt, std::move(message)};
}

const std::string kId = "x-quillmere-project-id";
const std::string kName = "x-quillmere-project-name";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestIdentity,
    ::testing::Values(
        ok("HeaderOnly", {{kId, "alpha"}, {kName, "Room A"}}, "", named("alpha", "Room A")),
        ok("QueryOnly", {}, "projectId=demo.project_1&projectName=Show", named("demo.project_1", "Show")),
        ok("BothAgreeing", {{kId, "alpha"}}, "projectId=alpha", named("alpha")),
        ok("BothDifferingHeaderWins", {{kId, "alpha"}}, "projectId=beta", named("alpha")),
        ok("NameFromQueryWithIdFromHeader", {{kId, "alpha"}}, "projectName=Stage", named("alpha", "Stage")),
        ok("NameHeaderWinsOverQuery", {{kId, "alpha"}, {kName, "Head"}}, "projectName=Query",
           named("alpha", "Head")),
        ok("EmptyNameHeaderMeansNoName", {{kId, "alpha"}, {kName, ""}}, "projectName=Query", named("alpha")),
        refused("EmptyIdHeaderIgnoresQuery", {{kId, ""}}, "projectId=beta", kMissing),
        refused("NothingAnywhere", {}, "", kMissing),
        refused("KeyCaseMatters", {}, "projectid=gamma", kMissing),
        ok("EmptyQueryValueSkipped", {}, "projectId=&projectId=gamma", named("gamma")),
        refused("TooShort", {}, "projectId=ab", kInvalid),
        ok("ShortestAllowed", {}, "projectId=abc", named("abc")),
        ok("LongestAllowed", {}, "projectId=" + repeat('a', 128), named(repeat('a', 128))),
        refused("TooLong", {{kId, repeat('b', 129)}}, "", kInvalid),
        refused("BadCharacter", {{kId, "alpha/../beta"}}, "", kInvalid),
        refused("Blank", {{kId, "al pha"}}, "", kInvalid),
        refused("PercentEncodedStaysRaw", {}, "projectId=abc%2Ddef", kInvalid),
        refused("NonUtf8InQuery", {}, "projectId=caf\xC3\xA9x", kInvalid),
        refused("InvalidUtf8InQuery", {}, "projectId=ab\xFF\xFE", kInvalid),
        // A header with bytes outside the visible range is unusable and counts as absent.
        ok("NonAsciiHeaderFallsBackToQuery", {{kId, "caf\xC3\xA9"}}, "projectId=fallback", named("fallback")),
        refused("NonAsciiHeaderAndNoQuery", {{kId, "ab\xFF"}}, "", kMissing),
        ok("NonAsciiNameHeaderFallsBack", {{kId, "alpha"}, {kName, "R\xC3\xA4um"}}, "projectName=Q",
           named("alpha", "Q")),
        ok("IdTrimmed", {{kId, "\talpha"}}, "", named("alpha")),
        ok("NameTrimmed", {{kId, "alpha"}, {kName, "  My Room  "}}, "", named("alpha", "My Room")),
        ok("BlankNameIsNoName", {{kId, "alpha"}, {kName, " \t "}}, "", named("alpha")),
        ok("EncodedNameKeptAsText", {}, "projectId=alpha&projectName=My%20Room",
           named("alpha", "My%20Room")),
        ok("Utf8NameInQueryKept", {}, "projectId=alpha&projectName=R\xC3\xA4um", named("alpha", "R\xC3\xA4um")),
        ok("NonUtf8NameInQueryIsNoName", {}, "projectId=alpha&projectName=R\xE4um", named("alpha"))),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Identity from headers and a JSON body

struct BodyCase {
  const char* name;
  std::vector<net::Header> headers;
  const char* body;
  std::optional<ProjectIdentity> identity;
  ProjectIdentityError error = ProjectIdentityError::Missing;
};

class BodyIdentity : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyIdentity, ReadsHeaderThenBodyThenWorkspaceObject) {
  const BodyCase& c = GetParam();
  net::Headers headers;
  for (const net::Header& h : c.headers) headers.add(h.name, h.value);
  auto body = json::parse(c.body);
  ASSERT_TRUE(body);
  const auto identity = read_body_workspace_identity(headers, *body);
  if (c.identity) {
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, *c.identity);
  } else {
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyIdentity,
    ::testing::Values(
        BodyCase{"WorkspaceObject",
                 {},
                 R"({"workspace":{"projectId":"p01","projectName":"Room"}})",
                 named("p01", "Room")},
        BodyCase{"HeaderWinsAndBodyIgnored",
                 {{kId, "p2x"}},
                 R"({"workspace":{"projectId":"p1","projectName":"Room"}})",
                 named("p2x")},
        BodyCase{"HeaderWithNameHeader",
                 {{kId, "p2x"}, {kName, " Stage "}},
                 R"({"projectName":"Body"})",
                 named("p2x", "Stage")},
        BodyCase{"BlankTopLevelFallsBack",
                 {},
                 R"({"projectId":"  ","workspace":{"projectId":"p1x"}})",
                 named("p1x")},
        BodyCase{"UnicodeBlankFallsBack",
                 {},
                 "{\"projectId\":\"\xE3\x80\x80\",\"workspace\":{\"projectId\":\"p1x\"}}",
                 named("p1x")},
        BodyCase{"TopLevelWins",
                 {},
                 R"({"projectId":"top","projectName":"T","workspace":{"projectId":"p1x","projectName":"W"}})",
                 named("top", "T")},
        BodyCase{"NameFromWorkspaceWhenTopBlank",
                 {},
                 R"({"projectId":"top","projectName":" ","workspace":{"projectName":"W"}})",
                 named("top", "W")},
        BodyCase{"NameHeaderUnusedForBody", {{kName, "Head"}}, R"({"projectId":"top"})", named("top")},
        BodyCase{"EmptyIdHeaderReadsBody", {{kId, ""}}, R"({"projectId":"top"})", named("top")},
        BodyCase{"IdNotAString", {}, R"({"projectId":12345})", std::nullopt, ProjectIdentityError::Missing},
        BodyCase{"BodyNotAnObject", {}, R"(["p1x"])", std::nullopt, ProjectIdentityError::Missing},
        BodyCase{"InvalidId", {}, R"({"projectId":"a b c"})", std::nullopt, ProjectIdentityError::Invalid},
        BodyCase{"InvalidHeaderId",
                 {{kId, "no"}},
                 R"({"projectId":"fine"})",
                 std::nullopt,
                 ProjectIdentityError::Invalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkspaceIdentityAnswer, Is409WithCodeAndMessageInThatOrder) {
  net::Response response = workspace_identity_required_response(kMissing);
  EXPECT_EQ(response.status, 409u);
  EXPECT_EQ(*response.headers.find("content-type"), "application/json");
  EXPECT_EQ(response.body, R"({"error":"workspaceIdentityRequired","message":")" + kMissing + "\"}");
  EXPECT_EQ(workspace_identity_message(ProjectIdentityError::Invalid), kInvalid);
}

TEST(WorkspaceDirectory, IsUnderWorkspacesFolder) {
  EXPECT_EQ(workspace_directory_for_identity("/data", named("demo", "Show")),
            fs::path("/data/workspaces/demo"));
}

}  // namespace
}  // namespace qm::http
