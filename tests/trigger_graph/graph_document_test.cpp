/*
 * Checks that a stored state document, with an optional draft lane and an optional published lane,
 * reads from text and writes back in one fixed form. read_and_write sends each input through
 * read_trigger_graph_document and then trigger_graph_document_compact, so success and failure both
 * come back as one string to compare. Case tables pin the exact output, or the exact error text
 * with its line and column. Later tests check that the checksum is the SHA-256 of the compact text
 * and that the pretty form reads back to equal records.
 */
#include "trigger_graph/graph_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/sha256.hpp"

namespace qm::trigger_graph {
namespace {

// Returns the compact rewrite, or "error: " plus the display text of the failure, so one EXPECT_EQ
// covers both outcomes.
std::string read_and_write(const std::string& text) {
  auto document = read_trigger_graph_document(text);
  if (!document) return "error: " + document.error().display();
  return trigger_graph_document_compact(*document);
}

const std::string kGraph = R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":[]})";

// A full lane at revision 3 around the empty graph kGraph; only the time stamp varies, so each
// time case differs in one value.
std::string lane(const std::string& time) {
  return R"({"revision":3,"updatedAtUtc":")" + time + R"(","graph":)" + kGraph + "}";
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(TriggerGraphDocumentTest, ReadsLanesAndWritesBothAlways) {
  // Both lanes are always written, as null when absent. Times are normalised: +02:00 becomes Z two
  // hours earlier, and the fraction keeps 3, 6 or 9 digits as needed, so .000 is dropped while
  // .000250 keeps six digits. A document may also be a two-element array, draft then published,
  // and a lane may be an array of revision, time and graph.
  const std::vector<Case> cases = {
      {"published null only", R"({"published":null})", R"({"draft":null,"published":null})"},
      {"empty object", "{}", R"({"draft":null,"published":null})"},
      {"unknown member dropped", R"({"history":[1,2],"draft":null})", R"({"draft":null,"published":null})"},
      {"offset converted to UTC", R"({"draft":)" + lane("2025-03-01T12:00:00+02:00") + "}",
       R"({"draft":)" + lane("2025-03-01T10:00:00Z") + R"(,"published":null})"},
      {"milliseconds as three digits", R"({"published":)" + lane("2025-03-01T10:00:00.250Z") + "}",
       R"({"draft":null,"published":)" + lane("2025-03-01T10:00:00.250Z") + "}"},
      {"whole microseconds as six digits", R"({"published":)" + lane("2025-03-01T10:00:00.000250Z") + "}",
       R"({"draft":null,"published":)" + lane("2025-03-01T10:00:00.000250Z") + "}"},
      {"one nanosecond as nine digits", R"({"published":)" + lane("2025-03-01T10:00:00.000000001Z") + "}",
       R"({"draft":null,"published":)" + lane("2025-03-01T10:00:00.000000001Z") + "}"},
      {"whole second without fraction", R"({"published":)" + lane("2025-03-01T10:00:00.000Z") + "}",
       R"({"draft":null,"published":)" + lane("2025-03-01T10:00:00Z") + "}"},
      {"largest revision",
       R"({"draft":{"revision":18446744073709551615,"updatedAtUtc":"2025-03-01T10:00:00Z","graph":)" +
           kGraph + "}}",
       R"({"draft":{"revision":18446744073709551615,"updatedAtUtc":"2025-03-01T10:00:00Z","graph":)" +
           kGraph + R"(},"published":null})"},
      {"array forms", R"([null,[3,"2025-03-01T10:00:00Z",)" + kGraph + "]]",
       R"({"draft":null,"published":)" + lane("2025-03-01T10:00:00Z") + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_and_write(c.input), c.expected);
  }
}

TEST(TriggerGraphDocumentTest, RefusesBadDocumentsWithExactMessages) {
  // Columns show when each fault is found. In {"draft":null,"draft" column 21 is the closing quote
  // of the second key, so a duplicate is caught as soon as its key is read. A missing member is
  // caught at the closing brace of its object, which is column 61 in the second case.
  const std::vector<Case> cases = {
      {"draft twice", R"({"draft":null,"draft":null})", "duplicate field `draft` at line 1 column 21"},
      {"revision missing graph", R"({"draft":{"revision":1,"updatedAtUtc":"2025-03-01T10:00:00Z"}})",
       "missing field `graph` at line 1 column 61"},
      {"revision missing updatedAtUtc and graph", R"({"draft":{"revision":1}})",
       "missing field `updatedAtUtc` at line 1 column 23"},
      {"revision with a fraction", R"({"draft":{"revision":1.0}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 24"},
      {"negative revision", R"({"draft":{"revision":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {"lane not an object", R"({"draft":true})",
       "invalid type: boolean `true`, expected struct TriggerGraphRevision at line 1 column 13"},
      {"document not an object", "5",
       "invalid type: integer `5`, expected struct TriggerGraphDocument at line 1 column 1"},
      {"array form needs both positions", "[null]",
       "invalid length 1, expected struct TriggerGraphDocument with 2 elements at line 1 column 6"},
      {"revision array too short", R"({"draft":[1,"2025-03-01T10:00:00Z"]})",
       "invalid length 2, expected struct TriggerGraphRevision with 3 elements at line 1 column 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_and_write(c.input), "error: " + c.expected);
  }
  // An unparseable time stamp fails the read; only its line is checked here.
  auto bad_time =
      read_trigger_graph_document(R"({"draft":{"revision":1,"updatedAtUtc":"yesterday","graph":{}}})");
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().line, 1u);
}

TEST(TriggerGraphDocumentTest, NamesTheFirstMissingAndAnyRepeatedRevisionMember) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"revision", "3"}, {"updatedAtUtc", R"("2025-03-01T10:00:00Z")"}, {"graph", kGraph}};
  // Writes the first count members as an object; with repeat_last, the last of them is written a
  // second time at the end.
  auto revision_text = [&](std::size_t count, bool repeat_last) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
      out += (i > 0 ? ",\"" : "\"") + members[i].first + "\":" + members[i].second;
    }
    if (repeat_last) out += ",\"" + members[count - 1].first + "\":" + members[count - 1].second;
    return out + "}";
  };
  // Only the members before missing are given, so that member is named at the lane's closing
  // brace, the last character but one. For missing = 1 the text is {"draft":{"revision":3}} and
  // the error is at column 23.
  for (std::size_t missing = 0; missing < members.size(); ++missing) {
    const std::string lane_text = revision_text(missing, false);
    const std::string text = R"({"draft":)" + lane_text + "}";
    SCOPED_TRACE(text);
    EXPECT_EQ(read_and_write(text), "error: missing field `" + members[missing].first +
                                        "` at line 1 column " + std::to_string(text.size() - 1));
  }
  // rfind gives the 0-based index of the opening quote of the last occurrence; adding the key
  // length plus 2 gives the 1-based column of its closing quote.
  for (std::size_t twice = 1; twice <= members.size(); ++twice) {
    const std::string text = R"({"published":)" + revision_text(twice, true) + "}";
    SCOPED_TRACE(text);
    const std::string& key = members[twice - 1].first;
    EXPECT_EQ(read_and_write(text), "error: duplicate field `" + key + "` at line 1 column " +
                                        std::to_string(text.rfind("\"" + key + "\"") + key.size() + 2));
  }
}

TEST(TriggerGraphDocumentTest, ChecksumIsTakenOverTheCompactLanes) {
  auto empty = read_trigger_graph_document("{}");
  ASSERT_TRUE(empty);
  // An empty document still writes both null lanes, and the checksum is the SHA-256 hex of exactly
  // that text.
  EXPECT_EQ(trigger_graph_document_checksum(*empty), text::sha256_hex(R"({"draft":null,"published":null})"));

  // A property object written b then a, with a as 2.0: checksummed as written back, a first.
  const std::string stored =
      R"({"draft":{"revision":1,"updatedAtUtc":"2025-03-01T10:00:00Z","graph":{"schemaVersion":1,"graphId":"g",)"
      R"("name":"n","nodes":[{"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All",)"
      R"("states":{},"transitions":{},"properties":{"b":1,"a":2.0},"priority":0,"enabled":true}],)"
      R"("edges":[{"id":"e1","fromNodeId":"t1","toNodeId":"a1","order":0}]}}})";
  // The read succeeds even though the edge names t1 and a1, which are not nodes, so reading does
  // not check the ends of edges.
  auto document = read_trigger_graph_document(stored);
  ASSERT_TRUE(document);
  // When written back, properties are sorted by key, 2.0 stays a floating point number, and the
  // absent conflict_group appears as null.
  const std::string expected_text =
      R"({"draft":{"revision":1,"updatedAtUtc":"2025-03-01T10:00:00Z","graph":{"schemaVersion":1,"graphId":"g",)"
      R"("name":"n","nodes":[{"nodeType":"action","id":"a","kind":"k","target_object_id":"o","target":"All",)"
      R"("states":{},"transitions":{},"properties":{"a":2.0,"b":1},"priority":0,"conflict_group":null,"enabled":true}],)"
      R"("edges":[{"id":"e1","fromNodeId":"t1","toNodeId":"a1","order":0}]}},"published":null})";
  EXPECT_EQ(trigger_graph_document_compact(*document), expected_text);
  EXPECT_EQ(trigger_graph_document_checksum(*document), text::sha256_hex(expected_text));

  // The pretty form reads back to the same records, so the same checksum.
  auto reread = read_trigger_graph_document(trigger_graph_document_pretty(*document));
  ASSERT_TRUE(reread);
  // Equal records after the pretty round trip mean the same compact text, and so the same
  // checksum.
  EXPECT_EQ(*reread, *document);
}

TEST(TriggerGraphDocumentTest, PrettyFormIndentsByTwoBlanks) {
  auto document = read_trigger_graph_document(R"({"published":)" + lane("2025-03-01T10:00:00Z") + "}");
  ASSERT_TRUE(document);
  // Draft comes before published, each level is indented two blanks, and the empty arrays stay []
  // on their member's line.
  EXPECT_EQ(trigger_graph_document_pretty(*document),
            "{\n"
            "  \"draft\": null,\n"
            "  \"published\": {\n"
            "    \"revision\": 3,\n"
            "    \"updatedAtUtc\": \"2025-03-01T10:00:00Z\",\n"
            "    \"graph\": {\n"
            "      \"schemaVersion\": 1,\n"
            "      \"graphId\": \"g\",\n"
            "      \"name\": \"n\",\n"
            "      \"nodes\": [],\n"
            "      \"edges\": []\n"
            "    }\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace qm::trigger_graph
