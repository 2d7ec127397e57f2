// GET and PUT /admin/mappings/draft, GET /admin/mappings/published and POST /admin/publish over
// real HTTP through the authoring router: revisions and events, the draft and publish checks,
// and the refused or failed writes that must leave the lanes in memory and mappings.doc alone.

#include "http/admin/mappings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "domain/button_mapping.hpp"
#include "http/admin/admin_fixture.hpp"
#include "persistence/mappings.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::mapping_json;

const std::string kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSecond = "00000000-0000-4000-8000-000000000002";

std::vector<domain::ButtonMapping> mappings_of(const std::string& text) {
  auto read = domain::read_mapping_list_request_body(text);
  EXPECT_TRUE(read) << text;
  return read ? std::move(*read) : std::vector<domain::ButtonMapping>{};
}

class MappingEndpoints : public test::AdminEndpoints {
 protected:
  // The mapping routes name no project: a scene request makes `project` the active workspace.
  void activate(const std::string& project = "demo") {
    ASSERT_EQ(call("GET", "/admin/scene", project).status, 200u);
    events_of("workspace");
  }
  Answer put_draft(const std::string& list) { return call("PUT", "/admin/mappings/draft", "", list); }
  Answer publish(const std::string& body = {}) { return call("POST", "/admin/publish", "", body); }
  std::string lane(const std::string& name) { return call("GET", "/admin/mappings/" + name, "").body; }

  persistence::StoredMappings stored(const std::string& project = "demo") const {
    auto loaded = persistence::load_mappings_document_blocking(folder(project) / "mappings.doc");
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? std::move(*loaded) : persistence::StoredMappings{};
  }
};

TEST_F(MappingEndpoints, FreshWorkspaceAnswersEmptyLanes) {
  activate();
  const Answer draft = call("GET", "/admin/mappings/draft", "");
  EXPECT_EQ(draft.status, 200u);
  EXPECT_EQ(draft.body, "[]");
  EXPECT_EQ(*draft.headers.find("content-type"), "application/json");
  EXPECT_EQ(lane("published"), "[]");
}

TEST_F(MappingEndpoints, DraftPublishAndDraftAgainRaiseTheStoredRevisionByOneEach) {
  // A workspace whose mappings.doc is at revision 7, with one published mapping.
  domain::MappingSet seeded{{}, mappings_of("[" + mapping_json(kSecond, "door") + "]")};
  ASSERT_TRUE(persistence::save_mappings_document_blocking(folder("demo") / "mappings.doc", 6, seeded));
  activate();

  const std::string list = "[" + mapping_json(kFirst) + "]";
  const Answer drafted = put_draft(list);
  ASSERT_EQ(drafted.status, 200u) << drafted.body;
  EXPECT_EQ(mappings_of(drafted.body), mappings_of(list));
  EXPECT_EQ(lane("draft"), drafted.body);
  EXPECT_EQ(events_of("mappings"), std::vector<std::string>{R"({"count":1,"lane":"draft"})"});
  EXPECT_EQ(stored().revision, 8u);
  EXPECT_EQ(stored().mappings, (domain::MappingSet{mappings_of(list), seeded.published}));

  // A body sent with the publish is not read.
  const Answer published = publish("not json at all");
  ASSERT_EQ(published.status, 200u) << published.body;
  EXPECT_EQ(published.body, drafted.body);
  EXPECT_EQ(lane("published"), drafted.body);
  EXPECT_EQ(events_of("mappings"), std::vector<std::string>{R"({"count":1,"lane":"published"})"});
  EXPECT_EQ(stored().revision, 9u);
  EXPECT_EQ(stored().mappings, (domain::MappingSet{mappings_of(list), mappings_of(list)}));

  // The published lane is a copy: a new draft leaves it.
  const Answer emptied = put_draft("[]");
  ASSERT_EQ(emptied.status, 200u) << emptied.body;
  EXPECT_EQ(emptied.body, "[]");
  EXPECT_EQ(events_of("mappings"), std::vector<std::string>{R"({"count":0,"lane":"draft"})"});
  EXPECT_EQ(lane("published"), drafted.body);
  EXPECT_EQ(stored().revision, 10u);
  EXPECT_EQ(stored().mappings, (domain::MappingSet{{}, mappings_of(list)}));
}

struct CheckCase {
  std::string name;
  std::string list;
  unsigned put_status;
  std::string put_answer;      // the whole body, or its start when it ends in "..."
  std::string publish_answer;  // the publish's 400 text after an accepted draft; empty: not tried
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class MappingChecks : public MappingEndpoints, public ::testing::WithParamInterface<CheckCase> {};

// A refused draft changes nothing; a draft that only the publish check refuses is stored, and its
// publish then changes nothing.
TEST_P(MappingChecks, RefuseWithTheirTextAndChangeNothing) {
  activate();
  const Answer answer = put_draft(GetParam().list);
  EXPECT_EQ(answer.status, GetParam().put_status);
  const std::string& expected = GetParam().put_answer;
  if (expected.ends_with("...")) {
    EXPECT_TRUE(answer.body.starts_with(expected.substr(0, expected.size() - 3))) << answer.body;
  } else {
    EXPECT_EQ(answer.body, expected);
  }
  if (GetParam().put_status != 200) {
    EXPECT_EQ(lane("draft"), "[]");
    EXPECT_FALSE(fs::exists(folder("demo") / "mappings.doc"));
    EXPECT_TRUE(events_of("mappings").empty());
    return;
  }
  events_of("mappings");
  const std::string file = read_file(folder("demo") / "mappings.doc");
  const Answer refused = publish();
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":")" + GetParam().publish_answer + R"("})");
  EXPECT_EQ(lane("published"), "[]");
  EXPECT_EQ(read_file(folder("demo") / "mappings.doc"), file);
  EXPECT_TRUE(events_of("mappings").empty());
}

std::string one(const std::string& mapping) { return "[" + mapping + "]"; }
std::string error(const std::string& message) { return R"({"error":")" + message + R"("})"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MappingChecks,
    ::testing::Values(
        // The target rule runs before the URL rule of the same mapping.
        CheckCase{"BlankTargetBeforeBadUrl", one(mapping_json(kFirst, "   ", "ftp://127.0.0.1/on")), 400,
                  error("targetObjectId is required"), ""},
        CheckCase{"FtpOnUrl", one(mapping_json(kFirst, "lamp", "ftp://127.0.0.1/on")), 400,
                  error("states.on apiUrl must use http or https"), ""},
        CheckCase{"OffUrlNotAUrl", one(mapping_json(kFirst, "lamp", "http://127.0.0.1/on", "lamp switch")),
                  400, error("states.off apiUrl must use http or https"), ""},
        CheckCase{"EasingInOtherCase",
                  one(mapping_json(kFirst, "lamp", "http://a/on", "http://a/off", "Linear")), 400,
                  error("transitions.on easing is unsupported"), ""},
        CheckCase{"EasingWithUnderscore",
                  one(mapping_json(kFirst, "lamp", "http://a/on", "http://a/off", "ease_in")), 400,
                  error("transitions.on easing is unsupported"), ""},
        // With two bad mappings the first one's text is answered.
        CheckCase{"FirstBadMappingWins",
                  "[" + mapping_json(kFirst, "lamp", "http://a/on", "http://a/off", "fast") + "," +
                      mapping_json(kSecond, " ") + "]",
                  400, error("transitions.on easing is unsupported"), ""},
        CheckCase{"MissingField", R"([{"mappingUuid":")" + kFirst + R"("}])", 422,
                  "Failed to deserialize the JSON body into the target type: ...", ""},
        CheckCase{"NotAList", R"({"draft":[]})", 422,
                  "Failed to deserialize the JSON body into the target type: ...", ""},
        // Blank URLs may be saved as a draft, never published.
        CheckCase{"EmptyOnUrlDraftOnly", one(mapping_json(kFirst, "lamp", "")), 200, "...",
                  "states.on apiUrl must use http or https"},
        CheckCase{"BlankOffUrlDraftOnly", one(mapping_json(kFirst, "lamp", "http://a/on", "  ")), 200, "...",
                  "states.off apiUrl must use http or https"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST_F(MappingEndpoints, WithoutActiveWorkspaceWritesAreRefusedAndNothingChanges) {
  const Answer drafted = put_draft(one(mapping_json(kFirst)));
  EXPECT_EQ(drafted.status, 409u);
  EXPECT_EQ(drafted.body, R"({"error":"workspace identity is required"})");
  EXPECT_EQ(lane("draft"), "[]");
  const Answer published = publish();
  EXPECT_EQ(published.status, 409u);
  EXPECT_EQ(published.body, R"({"error":"workspace identity is required"})");
  EXPECT_EQ(lane("published"), "[]");
  EXPECT_TRUE(events_of("mappings").empty());
  EXPECT_FALSE(fs::exists(state_.config->data_dir / "workspaces"));
  EXPECT_FALSE(fs::exists(state_.config->data_dir / "mappings.doc"));
}

// A file stands where the workspace folder must be: both writes answer 500 and neither lane in
// memory nor mappings.doc changes, so the next good save follows the stored revision.
TEST_F(MappingEndpoints, FailedSaveLeavesBothLanesAndTheFileAsTheyWere) {
  activate();
  const std::string first = one(mapping_json(kFirst));
  ASSERT_EQ(put_draft(first).status, 200u);
  const std::string drafted = lane("draft");
  const std::string file = read_file(folder("demo") / "mappings.doc");
  events_of("mappings");
  fs::rename(folder("demo"), folder("demo-moved"));
  write_file(folder("demo"), "in the way");

  const Answer failed = put_draft("[" + mapping_json(kFirst) + "," + mapping_json(kSecond, "door") + "]");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"document I/O failed: )")) << failed.body;
  EXPECT_EQ(lane("draft"), drafted);
  const Answer unpublished = publish();
  EXPECT_EQ(unpublished.status, 500u);
  EXPECT_TRUE(unpublished.body.starts_with(R"({"error":"document I/O failed: )")) << unpublished.body;
  EXPECT_EQ(lane("published"), "[]");
  EXPECT_TRUE(events_of("mappings").empty());

  fs::remove(folder("demo"));
  fs::rename(folder("demo-moved"), folder("demo"));
  EXPECT_EQ(read_file(folder("demo") / "mappings.doc"), file);
  ASSERT_EQ(publish().status, 200u);
  EXPECT_EQ(stored().revision, 2u);
  EXPECT_EQ(stored().mappings, (domain::MappingSet{mappings_of(first), mappings_of(first)}));
}

}  // namespace
}  // namespace qm::http
