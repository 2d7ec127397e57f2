#include "trigger_graph/migration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "text/rfc3339.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/validation.hpp"

namespace qm::trigger_graph {
namespace {

struct MappingFields {
  std::string mapping_uuid;
  std::string button_uuid = "11111111-1111-4111-8111-111111111111";
  std::string effect_kind = "visibility";
  std::string target_object_id = "lamp";
  std::int64_t priority = 0;
  bool enabled = true;
  std::string conflict_group = "null";  // JSON
  std::string target = "All";
};

std::string mapping_json(const MappingFields& m) {
  return R"({"mappingUuid":")" + m.mapping_uuid + R"(","name":"ignored","buttonUuid":")" + m.button_uuid +
         R"(","targetObjectId":")" + m.target_object_id + R"(","effectKind":")" + m.effect_kind +
         R"(","enabled":)" + (m.enabled ? "true" : "false") + R"(,"target":")" + m.target +
         R"(","states":{"off":{"apiUrl":"http://h/off","properties":{"z":1,"a":0.5}},)"
         R"("on":{"apiUrl":"http://h/on","method":"PUT","headers":{"x-b":"2","x-a":"1"}}},)"
         R"("transitions":{"off":{"durationMs":0,"delayMs":0,"easing":"linear"},"on":{"durationMs":250,"delayMs":10,"easing":"easeIn"}},)"
         R"("priority":)" +
         std::to_string(m.priority) + R"(,"conflictGroup":)" + m.conflict_group +
         R"(,"updatedAtUtc":"2025-03-01T10:00:00Z"})";
}

std::vector<domain::ButtonMapping> mappings(const std::vector<MappingFields>& fields) {
  std::string text = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) text += (i > 0 ? "," : "") + mapping_json(fields[i]);
  text += "]";
  auto read = json::from_text<std::vector<domain::ButtonMapping>>(text);
  EXPECT_TRUE(read) << read.error().display();
  return read ? std::move(*read) : std::vector<domain::ButtonMapping>{};
}

const std::string kA = "0a000000-0000-4000-8000-00000000000a";
const std::string kB = "0b000000-0000-4000-8000-00000000000b";

TEST(TriggerGraphMigrationTest, EmptyListGivesAnEmptyGraph) {
  EXPECT_EQ(trigger_graph_compact(migrate_button_mappings_to_trigger_graph("g", "n", {})),
            R"({"schemaVersion":1,"graphId":"g","name":"n","nodes":[],"edges":[]})");
}

TEST(TriggerGraphMigrationTest, OneMappingBecomesTriggerActionAndEdge) {
  // Upper-case UUIDs in the input come out in the lowercase hyphenated form.
  const auto list = mappings({{.mapping_uuid = "0A000000-0000-4000-8000-00000000000A",
                               .button_uuid = "BBBBBBBB-0000-4000-8000-0000000000BB",
                               .effect_kind = "audio",
                               .priority = -3,
                               .enabled = false,
                               .conflict_group = R"("doors")"}});
  const TriggerGraph graph = migrate_button_mappings_to_trigger_graph("graph-1", "Migrated", list);
  EXPECT_EQ(
      trigger_graph_compact(graph),
      R"({"schemaVersion":1,"graphId":"graph-1","name":"Migrated","nodes":[)"
      R"({"nodeType":"trigger","id":"trigger.0a000000-0000-4000-8000-00000000000a","kind":"button",)"
      R"("source_id":"bbbbbbbb-0000-4000-8000-0000000000bb","config":null},)"
      R"({"nodeType":"action","id":"action.0a000000-0000-4000-8000-00000000000a","kind":"playAudio",)"
      R"("target_object_id":"lamp","target":"All",)"
      R"("states":{"off":{"apiUrl":"http://h/off","body":null,"headers":{},"method":"POST","properties":{"a":0.5,"z":1}},)"
      R"("on":{"apiUrl":"http://h/on","body":null,"headers":{"x-a":"1","x-b":"2"},"method":"PUT","properties":null}},)"
      R"("transitions":{"off":{"delayMs":0,"durationMs":0,"easing":"linear"},"on":{"delayMs":10,"durationMs":250,"easing":"easeIn"}},)"
      R"("properties":{},"priority":-3,"conflict_group":"doors","enabled":false}],)"
      R"("edges":[{"id":"edge.0a000000-0000-4000-8000-00000000000a",)"
      R"("fromNodeId":"trigger.0a000000-0000-4000-8000-00000000000a",)"
      R"("toNodeId":"action.0a000000-0000-4000-8000-00000000000a","order":0}]})");
  EXPECT_TRUE(validate_trigger_graph(graph).empty());
}

TEST(TriggerGraphMigrationTest, EachEffectKindGivesItsActionKind) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"visibility", "setVisibility"}, {"transform", "setTransform"},  {"scale", "setScale"},
      {"appearance", "setAppearance"}, {"animation", "playAnimation"}, {"physics", "setPhysics"},
      {"audio", "playAudio"},          {"custom", "custom"},
  };
  for (const auto& [effect, action] : kinds) {
    SCOPED_TRACE(effect);
    const TriggerGraph graph = migrate_button_mappings_to_trigger_graph(
        "g", "n", mappings({{.mapping_uuid = kA, .effect_kind = effect}}));
    ASSERT_EQ(graph.nodes.size(), 2u);
    ASSERT_NE(graph.nodes[1].action(), nullptr);
    EXPECT_EQ(graph.nodes[1].action()->kind, action);
  }
}

TEST(TriggerGraphMigrationTest, OrdersByMappingUuidAloneAndLeavesTheInputAsItWas) {
  const auto list = mappings(
      {{.mapping_uuid = kB, .target_object_id = "b", .priority = 100, .enabled = true, .target = "Master"},
       {.mapping_uuid = kA, .target_object_id = "a", .priority = -100, .enabled = false}});
  const auto before = list;
  const TriggerGraph graph = migrate_button_mappings_to_trigger_graph("g", "n", list);
  EXPECT_EQ(list, before);
  std::vector<std::string> ids;
  for (const GraphNode& node : graph.nodes) ids.push_back(node.id());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"trigger." + kA, "action." + kA, "trigger." + kB, "action." + kB}));
  ASSERT_EQ(graph.edges.size(), 2u);
  EXPECT_EQ(graph.edges[0], (GraphEdge{"edge." + kA, "trigger." + kA, "action." + kA, 0}));
  EXPECT_EQ(graph.edges[1], (GraphEdge{"edge." + kB, "trigger." + kB, "action." + kB, 1}));
  // Both mappings share a button: two triggers with the same source, nothing merged.
  EXPECT_EQ(graph.nodes[0].trigger()->source_id, graph.nodes[2].trigger()->source_id);
  EXPECT_EQ(graph.nodes[1].action()->priority, -100);
  EXPECT_FALSE(graph.nodes[1].action()->enabled);
  EXPECT_EQ(graph.nodes[1].action()->conflict_group, std::nullopt);
  EXPECT_EQ(graph.nodes[1].action()->target, "All");
  EXPECT_EQ(graph.nodes[3].action()->target, "Master");
}

// Migration carries every mapping over; validation then says what the author has to fix.
TEST(TriggerGraphMigrationTest, MigratedDefectsAreLeftForValidation) {
  struct Case {
    const char* name;
    std::vector<MappingFields> fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"transform needs its properties",
       {{.mapping_uuid = kA, .effect_kind = "transform"}},
       "[MalformedAction { id: \"action." + kA +
           "\", reason: \"setTransform requires positionMeters [x,y,z]\" }, "
           "MalformedAction { id: \"action." +
           kA +
           "\", reason: \"setTransform requires rotationQuaternionXyzw [x,y,z,w]\" }, "
           "MalformedAction { id: \"action." +
           kA +
           "\", reason: \"setTransform requires numeric uniformScale\" }, "
           "MalformedAction { id: \"action." +
           kA + "\", reason: \"setTransform requires coordinateSpace room-frame\" }]"},
      {"blank target",
       {{.mapping_uuid = kA, .target_object_id = " "}},
       "[MissingTarget(\"action." + kA + "\")]"},
      {"same mapping UUID twice",
       {{.mapping_uuid = kA, .target_object_id = "first"},
        {.mapping_uuid = kA, .target_object_id = "second"}},
       "[DuplicateNode(\"trigger." + kA + "\"), DuplicateNode(\"action." + kA + "\"), DuplicateEdge(\"edge." +
           kA + "\")]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TriggerGraph graph = migrate_button_mappings_to_trigger_graph("g", "n", mappings(c.fields));
    EXPECT_EQ(issues_debug_form(validate_trigger_graph(graph)), c.expected);
  }
  // Equal UUIDs keep their input order.
  const TriggerGraph twice = migrate_button_mappings_to_trigger_graph(
      "g", "n",
      mappings({{.mapping_uuid = kA, .target_object_id = "first"},
                {.mapping_uuid = kA, .target_object_id = "second"}}));
  ASSERT_EQ(twice.nodes.size(), 4u);
  EXPECT_EQ(twice.nodes[1].action()->target_object_id, "first");
  EXPECT_EQ(twice.nodes[3].action()->target_object_id, "second");
}

// A migrated graph is stored in the state document and read back on every start: written in any
// form and read again it must be the same graph, with the same checksum bytes.
TEST(TriggerGraphMigrationTest, MigratedGraphsReadBackEqualFromEveryWrittenForm) {
  const std::vector<std::string> kinds = {"visibility", "transform", "scale",   "appearance",
                                          "animation",  "physics",   "audio",   "custom"};
  std::vector<MappingFields> fields;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Given in descending UUID order, so the migration reorders them.
    const std::string uuid = "0000000" + std::to_string(9 - i) + "-0000-4000-8000-00000000000" + std::to_string(i);
    fields.push_back({.mapping_uuid = uuid,
                      .effect_kind = kinds[i],
                      .target_object_id = i % 3 == 0 ? " " : R"(obj\u00e9\\)" + std::to_string(i),
                      .priority = i % 2 == 0 ? -static_cast<std::int64_t>(i) - 1 : INT64_MAX,
                      .enabled = i % 2 == 0,
                      .conflict_group = i % 3 == 0 ? "null" : (i % 3 == 1 ? R"("")" : R"("g\"1")")});
  }
  auto list = mappings(fields);
  ASSERT_EQ(list.size(), kinds.size());
  // Free-form values with numbers whose text must survive: exponents, fractions, integer edges.
  list[1].states.on.body = json::Object{{"n", json::Array{1e16, 1.5e-7, 0.1, -0.0, -2.5e20, 100.0}},
                                        {"i", json::Array{static_cast<long long>(INT64_MIN),
                                                          static_cast<unsigned long long>(UINT64_MAX)}}};

  TriggerGraphDocument document;
  auto time = text::parse_rfc3339("2025-03-01T10:00:00.000000001Z");
  ASSERT_TRUE(time);
  document.draft = TriggerGraphRevision{7, *time, migrate_button_mappings_to_trigger_graph("g", "Migrated", list)};
  document.published =
      TriggerGraphRevision{3, *time, migrate_button_mappings_to_trigger_graph("g", "", {list[0], list[5]})};
  const TriggerGraph& graph = document.draft->graph;
  ASSERT_EQ(graph.nodes.size(), 2 * kinds.size());

  const std::string compact = trigger_graph_compact(graph);
  for (const std::string& text : {compact, trigger_graph_pretty(graph)}) {
    auto read = read_trigger_graph(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, graph);
    EXPECT_EQ(trigger_graph_compact(*read), compact);
  }
  const std::string checksum = trigger_graph_document_checksum(document);
  for (const std::string& text :
       {trigger_graph_document_compact(document), trigger_graph_document_pretty(document)}) {
    auto read = read_trigger_graph_document(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, document);
    EXPECT_EQ(trigger_graph_document_checksum(*read), checksum);
  }
}

}  // namespace
}  // namespace qm::trigger_graph
