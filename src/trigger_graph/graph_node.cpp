/*
 * Reads and writes graph nodes as JSON. An object node goes through a tagged variant whose tag
 * member is "nodeType", which dispatches to the trigger or action record. An array node is first
 * read whole into a json::Value. Its first element is taken as the tag, and the remaining elements
 * are fed by position to the same records through a ValueCursor. Faults from that array path are
 * raised again on the outer cursor.
 */
#include "trigger_graph/graph_node.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qm::trigger_graph {
namespace {

using Trigger = GraphNode::Trigger;
using Action = GraphNode::Action;
using Content = std::variant<Trigger, Action>;

const json::Record<Trigger>& trigger_record() {
  // config is null when absent, and source_id is written as null when none rather than left out.
  static const json::Record<Trigger> record{
      "GraphNode::Trigger",
      {
          json::field("id", &Trigger::id),
          json::field("kind", &Trigger::kind),
          json::field("source_id", &Trigger::source_id).write_null_when_none(),
          json::field("config", &Trigger::config, json::Value()),
      },
      "struct variant"};
  return record;
}

const json::Record<Action>& action_record() {
  static const json::Record<Action> record{
      "GraphNode::Action",
      {
          json::field("id", &Action::id),
          json::field("kind", &Action::kind),
          json::field("target_object_id", &Action::target_object_id),
          json::field("target", &Action::target),
          json::field("states", &Action::states),
          json::field("transitions", &Action::transitions),
          json::field("properties", &Action::properties, json::Value()),
          json::field("priority", &Action::priority),
          json::field("conflict_group", &Action::conflict_group).write_null_when_none(),
          json::field("enabled", &Action::enabled),
      },
      "struct variant"};
  return record;
}

const json::Variant<Content>& node_variant() {
  static const json::Variant<Content> variant{
      "GraphNode",
      "nodeType",
      {
          json::alternative<Content, Trigger>("trigger", trigger_record()),
          json::alternative<Content, Action>("action", action_record()),
      }};
  return variant;
}

// The array form: the tag, then the variant's values by position. Buffered like an object node,
// so its faults are reported where the array ends.
bool read_array_node(json::Cursor& cursor, GraphNode& out) {
  json::Value whole;
  if (!cursor.read_value(whole)) return false;
  const json::Array& items = whole.as_array();
  // An empty array has no tag, so it is reported the same way as an object without nodeType.
  if (items.empty()) return cursor.fail("missing field `nodeType`");
  if (!items.front().is_string()) return cursor.fail_invalid_type(items.front(), "variant identifier");
  const std::string& tag = items.front().as_string();
  if (tag != "trigger" && tag != "action") {
    return cursor.fail(json::unknown_variant_message(tag, {"trigger", "action"}));
  }
  // Copies every element after the tag into a new array, so the records see only the variant's
  // values; for example, ["trigger","t","button"] leaves ["t","button"].
  const json::Value rest(json::Array(items.begin() + 1, items.end()));
  std::size_t line = 0;
  std::size_t column = 0;
  // This is the position after the whole array has been read, and the inner cursor starts from it,
  // so every fault inside the content is placed where the array ends.
  cursor.position(line, column);
  // The inner cursor keeps the outer cursor's maximum depth for nested values.
  json::ValueCursor content(rest, json::ReadOptions{cursor.options().max_depth, false}, line, column);
  bool read = false;
  if (tag == "trigger") {
    Trigger trigger;
    read = trigger_record().read_array(content, trigger);
    // out changes only after a complete read, so a failed node leaves its previous content in
    // place.
    if (read) out.content = std::move(trigger);
  } else {
    Action action;
    read = action_record().read_array(content, action);
    if (read) out.content = std::move(action);
  }
  if (!read) {
    std::string message = content.error().message;
    // An action array needs all ten values; name how many were given, not where the first
    // required one after the optional properties stands.
    if (tag == "action" && message.starts_with("invalid length ")) {
      // For example, ["action","a","k"] reports invalid length 2, counting only the values after
      // the tag.
      message = "invalid length " + std::to_string(rest.as_array().size()) +
                ", expected struct variant GraphNode::Action with 10 elements";
    }
    return cursor.fail(std::move(message));
  }
  return true;
}

}  // namespace

const std::string& GraphNode::id() const {
  return std::visit([](const auto& node) -> const std::string& { return node.id; }, content);
}

const std::string& GraphNode::kind() const {
  return std::visit([](const auto& node) -> const std::string& { return node.kind; }, content);
}

bool read_graph_node(json::Cursor& cursor, GraphNode& out) {
  json::Token token;
  if (!cursor.peek(token)) return false;
  if (token == json::Token::Array) return read_array_node(cursor, out);
  return node_variant().read(cursor, out.content);
}

void write_graph_node(json::Writer& writer, const GraphNode& node) {
  node_variant().write(writer, node.content);
}

}  // namespace qm::trigger_graph
