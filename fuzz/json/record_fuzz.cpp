// Reads arbitrary bytes as records with defaults, enums, maps, free-form members and a tagged
// variant; a record that reads must read the same from its own output and from a parsed value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace fuzz_records {

using namespace qm::json;

enum class Method { Post, Put, Patch };

struct State {
  std::string api_url;
  Method method = Method::Post;
  std::map<std::string, std::string> headers;
  std::optional<Value> body;
  Value properties;
};

struct Trigger {
  std::string id;
  std::optional<std::string> source_id;
  Value config;
};

struct Action {
  std::string id;
  std::int64_t priority = 0;
  std::optional<std::string> conflict_group;
  bool enabled = false;
  std::vector<State> states;
};

using Node = std::variant<Trigger, Action>;

struct Graph {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  double scale = 0.0;
  std::vector<Node> nodes;
};

const Enumeration<Method>& json_description(std::type_identity<Method>) {
  static const Enumeration<Method> e{
      {{"POST", Method::Post}, {"PUT", Method::Put}, {"PATCH", Method::Patch}}};
  return e;
}
const Record<State>& json_description(std::type_identity<State>) {
  static const Record<State> r{
      "State",
      {field("apiUrl", &State::api_url), field("method", &State::method, Method::Post),
       field("headers", &State::headers, std::map<std::string, std::string>{}), field("body", &State::body),
       field("properties", &State::properties, Value())}};
  return r;
}
const Record<Trigger>& trigger_record() {
  static const Record<Trigger> r{
      "Node::Trigger",
      {field("id", &Trigger::id), field("source_id", &Trigger::source_id).write_null_when_none(),
       field("config", &Trigger::config, Value())},
      "struct variant"};
  return r;
}
const Record<Action>& action_record() {
  static const Record<Action> r{"Node::Action",
                                {field("id", &Action::id), field("priority", &Action::priority),
                                 field("conflict_group", &Action::conflict_group).write_null_when_none(),
                                 field("enabled", &Action::enabled), field("states", &Action::states)},
                                "struct variant"};
  return r;
}
const Variant<Node>& json_description(std::type_identity<Node>) {
  static const Variant<Node> v{"Node",
                               "nodeType",
                               {alternative<Node, Trigger>("trigger", trigger_record()),
                                alternative<Node, Action>("action", action_record())}};
  return v;
}
const Record<Graph>& json_description(std::type_identity<Graph>) {
  static const Record<Graph> r{
      "Graph",
      {field("schemaVersion", &Graph::schema_version), field("revision", &Graph::revision, 0u),
       field("scale", &Graph::scale, 0.0), field("nodes", &Graph::nodes)}};
  return r;
}

}  // namespace fuzz_records

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::json;
  using fuzz_records::Graph;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Graph> graph = from_text<Graph>(text, kRequestBodyReadOptions);
  if (!graph) {
    // A failure always says what went wrong.
    if (graph.error().message.empty()) __builtin_trap();
    return 0;
  }
  const std::string compact = to_compact(*graph);
  Result<Graph> again = from_text<Graph>(compact, kDocumentReadOptions);
  if (!again || to_compact(*again) != compact) __builtin_trap();
  Result<Graph> pretty = from_text<Graph>(to_pretty(*graph), kDocumentReadOptions);
  if (!pretty || to_compact(*pretty) != compact) __builtin_trap();
  Result<Value> value = parse(text, kRequestBodyReadOptions);
  if (!value) __builtin_trap();
  Result<Graph> from_parsed = from_value<Graph>(*value, kRequestBodyReadOptions);
  if (!from_parsed || to_compact(*from_parsed) != compact) __builtin_trap();
  return 0;
}
