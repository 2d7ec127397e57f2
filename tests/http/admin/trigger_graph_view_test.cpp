// The trigger-graph endpoints' bodies, view and error answers, without a server.

#include "http/admin/trigger_graph_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"
#include "net/json_body.hpp"
#include "trigger_graph/migration.hpp"

namespace qm::http {
namespace {

using trigger_graph::TriggerGraph;
using trigger_graph::TriggerGraphDocument;
using trigger_graph::TriggerGraphRevision;
using trigger_graph::TriggerGraphState;

const std::string kTrigger = R"({"nodeType":"trigger","id":"t","kind":"button"})";
const std::string kAction =
    R"({"nodeType":"action","id":"a","kind":"setScale","target_object_id":"o","target":"All","states":{},)"
    R"("transitions":{},"priority":0,"enabled":true})";
const std::string kGraph = R"({"schemaVersion":1,"graphId":"g","name":"Show","nodes":[)" + kTrigger + "," +
                           kAction + R"(],"edges":[{"id":"e","fromNodeId":"t","toNodeId":"a","order":0}]})";

TriggerGraph graph_named(const std::string& id) {
  auto read = trigger_graph::read_trigger_graph(R"({"schemaVersion":1,"graphId":")" + id +
                                                R"(","name":"n","nodes":[],"edges":[]})");
  EXPECT_TRUE(read);
  return read ? std::move(*read) : TriggerGraph{};
}

text::UtcTime at(std::string_view text) { return *text::parse_rfc3339(text); }

net::Request json_request(std::string body) {
  net::Request req;
  req.method = net::Method::Put;
  req.headers.set("content-type", "application/json");
  req.body = std::move(body);
  return req;
}

struct BodyCase {
  std::string name;
  std::string body;
  unsigned status;  // 0: accepted
  std::string text;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class SaveDraftBody : public ::testing::TestWithParam<BodyCase> {};

// Syntax faults are 400, record faults 422 naming where in the body they are; both plain text.
TEST_P(SaveDraftBody, IsReadOrRefusedWithItsText) {
  net::Extracted<SaveDraftRequest> read = net::extract_json<SaveDraftRequest>(json_request(GetParam().body));
  if (GetParam().status == 0) {
    ASSERT_TRUE(read) << read.rejection().body;
    EXPECT_EQ(read->expected_revision, 3u);
    EXPECT_EQ(read->graph.graph_id, "g");
    return;
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.rejection().status, GetParam().status);
  EXPECT_EQ(read.rejection().body, GetParam().text);
}

const std::string kData = "Failed to deserialize the JSON body into the target type: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveDraftBody,
    ::testing::Values(
        BodyCase{"ObjectForm", R"({"expectedRevision":3,"graph":)" + kGraph + "}", 0, ""},
        BodyCase{"ArrayForm", "[" + kGraph + ",3]", 0, ""},
        BodyCase{"UnlistedMemberIgnored",
                 R"({"note":[1,{"x":null}],"graph":)" + kGraph + R"(,"expectedRevision":3})", 0, ""},
        BodyCase{"MissingRevision", R"({"graph":)" + kGraph + "}", 422,
                 kData + "missing field `expectedRevision` at line 1 column 322"},
        BodyCase{"RevisionGivenTwice",
                 R"({"expectedRevision":3,"expectedRevision":3,"graph":)" + kGraph + "}", 422,
                 kData + "duplicate field `expectedRevision` at line 1 column 40"},
        BodyCase{"NegativeRevision", R"({"graph":)" + kGraph + R"(,"expectedRevision":-1})", 422,
                 kData + "expectedRevision: invalid value: integer `-1`, expected u64 at line 1 column 343"},
        BodyCase{
            "FractionalRevision", R"({"graph":)" + kGraph + R"(,"expectedRevision":1.5})", 422,
            kData +
                "expectedRevision: invalid type: floating point `1.5`, expected u64 at line 1 column 344"},
        BodyCase{
            "NodeWithoutKind",
            R"({"expectedRevision":0,"graph":{"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t"}],"edges":[]}})",
            422, kData + "graph.nodes[0]: missing field `kind` at line 1 column 114"},
        BodyCase{"NotARecord", "5", 422,
                 kData + "invalid type: integer `5`, expected struct SaveDraftRequest at line 1 column 1"},
        BodyCase{
            "ShortArray", "[" + kGraph + "]", 422,
            kData +
                "invalid length 1, expected struct SaveDraftRequest with 2 elements at line 1 column 314"},
        BodyCase{"SyntaxFaultInsideTheGraph", R"({"expectedRevision":0,"graph":{"nodes":[1,]}})", 400,
                 "Failed to parse the request body as JSON: trailing comma at line 1 column 43"}),
    [](const auto& info) { return info.param.name; });

TEST(PublishBody, ReadsBothFormsAndNamesTheRecordOfOneElement) {
  auto object = net::extract_json<PublishRequest>(json_request(R"({"expectedRevision":7,"other":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->expected_revision, 7u);
  auto array = net::extract_json<PublishRequest>(json_request("[7]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->expected_revision, 7u);

  auto empty = net::extract_json<PublishRequest>(json_request("[]"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.rejection().status, 422u);
  EXPECT_EQ(empty.rejection().body,
            kData + "invalid length 0, expected struct PublishRequest with 1 element at line 1 column 2");
  auto text = net::extract_json<PublishRequest>(json_request(R"("x")"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.rejection().body,
            kData + "invalid type: string \"x\", expected struct PublishRequest at line 1 column 3");
}

// ---- the view ----------------------------------------------------------------------------------

TriggerGraphState state_with(std::optional<TriggerGraphRevision> draft,
                             std::optional<TriggerGraphRevision> published) {
  return TriggerGraphState{std::string(trigger_graph::kTriggerGraphStateKind), 9, at("2025-03-01T09:30:00Z"),
                           "", TriggerGraphDocument{std::move(draft), std::move(published)}};
}

TEST(TriggerGraphViewTest, ChoosesTheDraftThenThePublishedLaneThenTheFallback) {
  const TriggerGraphRevision draft{9, at("2025-03-01T09:30:00Z"), graph_named("draft")};
  const TriggerGraphRevision published{4, at("2025-03-01T09:30:00.250Z"), graph_named("published")};

  const TriggerGraphView none = build_trigger_graph_view(std::nullopt, graph_named("fallback"));
  EXPECT_EQ(
      write_trigger_graph_view(none),
      R"({"revision":0,"draft":{"schemaVersion":1,"graphId":"fallback","name":"n","nodes":[],"edges":[]},)"
      R"("published":null})");

  const TriggerGraphView both =
      build_trigger_graph_view(state_with(draft, published), graph_named("fallback"));
  EXPECT_EQ(write_trigger_graph_view(both),
            R"({"revision":9,"draft":{"schemaVersion":1,"graphId":"draft","name":"n","nodes":[],"edges":[]},)"
            R"("published":{"revision":4,"publishedAtUtc":"2025-03-01T09:30:00.250+00:00"}})");

  const TriggerGraphView only_published = build_trigger_graph_view(state_with(std::nullopt, published), {});
  EXPECT_EQ(only_published.draft.graph_id, "published");
  ASSERT_TRUE(only_published.published);
  EXPECT_EQ(only_published.published->revision, 4u);

  const TriggerGraphView no_lane =
      build_trigger_graph_view(state_with(std::nullopt, std::nullopt), graph_named("fb"));
  EXPECT_EQ(no_lane.revision, 9u);
  EXPECT_EQ(no_lane.draft.graph_id, "fb");
  EXPECT_FALSE(no_lane.published);
}

// Absent optional node members are written as null, and numbers in the graph's stored form.
TEST(TriggerGraphViewTest, WritesNodesWithEveryMember) {
  auto graph = trigger_graph::read_trigger_graph(
      R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger","id":"t","kind":"button",)"
      R"("config":{"v":1e16}}],"edges":[]})");
  ASSERT_TRUE(graph);
  const std::string written = write_trigger_graph_view(build_trigger_graph_view(std::nullopt, *graph));
  EXPECT_EQ(
      written,
      R"({"revision":0,"draft":{"schemaVersion":1,"graphId":"g","name":"n","nodes":[{"nodeType":"trigger",)"
      R"("id":"t","kind":"button","source_id":null,"config":{"v":1e+16}}],"edges":[]},"published":null})");
}

TEST(TriggerGraphViewTest, PublishedTimeEndsInZeroOffsetWithTheFewestFractionDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00+00:00"},
      {"2025-03-01T09:30:00.25Z", "2025-03-01T09:30:00.250+00:00"},
      {"2025-03-01T09:30:00.000123Z", "2025-03-01T09:30:00.000123+00:00"},
      {"2025-03-01T09:30:00.100000001Z", "2025-03-01T09:30:00.100000001+00:00"},
  };
  for (const auto& [time, shown] : cases) {
    const TriggerGraphView view = build_trigger_graph_view(
        state_with(std::nullopt, TriggerGraphRevision{2, at(time), graph_named("p")}), {});
    const std::string written = write_trigger_graph_view(view);
    EXPECT_TRUE(written.ends_with(R"("published":{"revision":2,"publishedAtUtc":")" + shown + "\"}}"))
        << written;
  }
}

// ---- the fallback graph ------------------------------------------------------------------------

std::vector<domain::ButtonMapping> mappings_for(const std::string& button_uuid) {
  auto read = json::from_text<std::vector<domain::ButtonMapping>>(
      R"([{"mappingUuid":"0a000000-0000-4000-8000-00000000000a","name":"m","buttonUuid":")" + button_uuid +
      R"(","targetObjectId":"lamp","effectKind":"visibility","enabled":true,"target":"All",)"
      R"("states":{"off":{"apiUrl":"http://h/off"},"on":{"apiUrl":"http://h/on"}},)"
      R"("transitions":{"off":{"durationMs":0,"delayMs":0,"easing":"linear"},)"
      R"("on":{"durationMs":0,"delayMs":0,"easing":"linear"}},"priority":0,"updatedAtUtc":"2025-03-01T10:00:00Z"}])");
  EXPECT_TRUE(read) << read.error().display();
  return read ? std::move(*read) : std::vector<domain::ButtonMapping>{};
}

TEST(FallbackGraphTest, MigratesTheDraftMappingsElseThePublishedUnderTheProjectsGraphId) {
  const std::string draft_button = "dddddddd-0000-4000-8000-00000000000d";
  const std::string published_button = "eeeeeeee-0000-4000-8000-00000000000e";
  registry::ProjectRegistry active;
  active.project_uuid = *text::Uuid::parse("00000000-0000-4000-8000-0000000000aa");

  const domain::MappingSet both{mappings_for(draft_button), mappings_for(published_button)};
  EXPECT_EQ(fallback_trigger_graph(both, active),
            trigger_graph::migrate_button_mappings_to_trigger_graph(
                "graph.00000000-0000-4000-8000-0000000000aa", "Migrated button mappings", both.draft));

  const domain::MappingSet published_only{{}, mappings_for(published_button)};
  const TriggerGraph from_published = fallback_trigger_graph(published_only, std::nullopt);
  EXPECT_EQ(from_published, trigger_graph::migrate_button_mappings_to_trigger_graph(
                                "graph.quillmere", "Migrated button mappings", published_only.published));
  ASSERT_FALSE(from_published.nodes.empty());
  ASSERT_TRUE(from_published.nodes[0].trigger());
  EXPECT_EQ(from_published.nodes[0].trigger()->source_id, published_button);

  EXPECT_EQ(
      trigger_graph::trigger_graph_compact(fallback_trigger_graph({}, std::nullopt)),
      R"({"schemaVersion":1,"graphId":"graph.quillmere","name":"Migrated button mappings","nodes":[],"edges":[]})");
}

TEST(ConvertTriggerGraphErrorTest, FindingsAre400AndDocumentFailures500WithTheirOwnTexts) {
  const trigger_graph::TriggerGraphError findings(trigger_graph::TriggerGraphError::Validation{
      {trigger_graph::TriggerGraphIssue::orphan("t"), trigger_graph::TriggerGraphIssue::cycle()}});
  const ApiError invalid = convert_trigger_graph_error(findings);
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(invalid.message, R"([Orphan("t"), Cycle])");

  const ApiError failed =
      convert_trigger_graph_error(trigger_graph::TriggerGraphError(persistence::DocumentError::Checksum{}));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.message, "document checksum mismatch");
}

}  // namespace
}  // namespace qm::http
