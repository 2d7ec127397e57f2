// Reads arbitrary bytes as a scene (its room-frame hand-off and objects, as authors write them) and
// as the runtime's report bodies. A scene that passes the hand-off must give commands whose wire
// text is one JSON document with nothing non-finite in it; nothing may crash on the way.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command_compilation.hpp"
#include "dispatch/dispatch_tracker.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool all_finite(const qm::json::Value& value) {
  switch (value.kind()) {
    case qm::json::Value::Kind::Double:
      return std::isfinite(value.as_double());
    case qm::json::Value::Kind::Array:
      for (const auto& element : value.as_array())
        if (!all_finite(element)) return false;
      return true;
    case qm::json::Value::Kind::Object:
      for (const auto& [key, member] : value.as_object())
        if (!all_finite(member)) return false;
      return true;
    default:
      return true;
  }
}

// One trigger fanning out to actions on the objects a fuzzed scene is likely to name, and a
// setTransform whose pose comes from the scene's own "pose" member.
const qm::trigger_graph::TriggerGraphRevision& graph() {
  static const qm::trigger_graph::TriggerGraphRevision lane = [] {
    auto read = qm::trigger_graph::read_trigger_graph(
        R"({"schemaVersion":1,"graphId":"g","name":"f","nodes":[)"
        R"({"nodeType":"trigger","id":"t","kind":"button"},)"
        R"({"nodeType":"action","id":"a","kind":"setVisibility","target_object_id":"a","target":"All","states":{},"transitions":{},"priority":0,"enabled":true},)"
        R"({"nodeType":"action","id":"b","kind":"setScale","target_object_id":"b","target":"All","states":{},"transitions":{},"priority":1,"conflict_group":"g","enabled":true},)"
        R"({"nodeType":"action","id":"r","kind":"setVisibility","target_object_id":"scene.root","target":"All","states":{},"transitions":{},"priority":2,"conflict_group":"g","enabled":true}],)"
        R"("edges":[{"id":"e1","fromNodeId":"t","toNodeId":"a","order":0},{"id":"e2","fromNodeId":"t","toNodeId":"b","order":1},)"
        R"({"id":"e3","fromNodeId":"t","toNodeId":"r","order":2}]})");
    check(read.has_value());
    qm::trigger_graph::TriggerGraphRevision made;
    made.revision = 1;
    made.graph = std::move(*read);
    return made;
  }();
  return lane;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)json::from_text<dispatch::RuntimeAckRequest>(text, json::kRequestBodyReadOptions);
  (void)json::from_text<dispatch::RuntimeStateRequest>(text, json::kRequestBodyReadOptions);

  auto scene = json::parse(text, json::kDocumentReadOptions);
  if (!scene) return 0;
  const std::optional<json::Value> opened(std::move(*scene));
  auto context = dispatch::build_runtime_handoff_context(opened, 1, 1);
  if (!context) return 0;
  auto commands =
      dispatch::compile_input_commands(graph(), 1, "0d2c6a3e-5f1b-4c8e-9a7d-3b2e1f0a9c84", {"t"}, *context);
  if (!commands) return 0;
  for (const dispatch::RuntimeCommand& command : *commands) {
    auto wire = json::parse(command.to_json(), json::kDocumentReadOptions);
    check(wire.has_value());
    check(all_finite(*wire));
  }
  return 0;
}
