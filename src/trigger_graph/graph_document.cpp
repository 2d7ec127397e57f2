/*
 * Reads and writes the two-lane trigger-graph document and derives its checksum. Reading accepts
 * an object keyed by lane, where a missing or null lane is none, or an array whose two positions
 * are both required; the json::Codec peeks at the first token to choose. Writing always emits an
 * object with draft then published, and the compact form of that object is what the SHA-256
 * checksum covers.
 */
#include "trigger_graph/graph_document.hpp"

#include <utility>

#include "domain/uuid_time_fields.hpp"
#include "text/sha256.hpp"

namespace qm::trigger_graph {
namespace {

// Object form: a lane that is absent or null is none.
const json::Record<TriggerGraphDocument>& object_form() {
  // Used only by the Codec's read below; writing builds the object directly in
  // write_trigger_graph_document_data.
  static const json::Record<TriggerGraphDocument> record{
      "TriggerGraphDocument",
      {
          json::field("draft", &TriggerGraphDocument::draft).write_null_when_none(),
          json::field("published", &TriggerGraphDocument::published).write_null_when_none(),
      }};
  return record;
}

// Array form: both positions must be given, each a revision or null.
const json::Record<TriggerGraphDocument>& array_form() {
  // Built in an immediately called lambda because both fields must be switched to Required before
  // the record is made.
  static const json::Record<TriggerGraphDocument> record = [] {
    auto draft = json::field("draft", &TriggerGraphDocument::draft);
    auto published = json::field("published", &TriggerGraphDocument::published);
    draft.presence = json::Field<TriggerGraphDocument>::Presence::Required;
    published.presence = json::Field<TriggerGraphDocument>::Presence::Required;
    return json::Record<TriggerGraphDocument>{"TriggerGraphDocument",
                                              {std::move(draft), std::move(published)}};
  }();
  return record;
}

}  // namespace

const json::Record<TriggerGraphRevision>& json_description(std::type_identity<TriggerGraphRevision>) {
  // The timestamp is converted by domain::read_time and domain::write_time instead of a plain
  // field codec.
  static const json::Record<TriggerGraphRevision> record{
      "TriggerGraphRevision",
      {
          json::field("revision", &TriggerGraphRevision::revision),
          json::custom_field("updatedAtUtc", &TriggerGraphRevision::updated_at_utc, domain::read_time,
                             domain::write_time),
          json::field("graph", &TriggerGraphRevision::graph),
      }};
  return record;
}

json::Result<TriggerGraphDocument> read_trigger_graph_document(std::string_view text,
                                                               json::ReadOptions options) {
  return json::from_text<TriggerGraphDocument>(text, options);
}

void write_revision_field(json::Writer& writer, std::string_view key,
                          const std::optional<TriggerGraphRevision>& lane) {
  writer.key(key);
  json::Codec<std::optional<TriggerGraphRevision>>::write(writer, lane);
}

// Writes both keys in a fixed order, draft then published, with an absent lane written as null;
// this fixed shape is what the checksum covers.
void write_trigger_graph_document_data(json::Writer& writer, const TriggerGraphDocument& document) {
  writer.begin_object();
  write_revision_field(writer, "draft", document.draft);
  write_revision_field(writer, "published", document.published);
  writer.end_object();
}

std::string trigger_graph_document_compact(const TriggerGraphDocument& document) {
  std::string out;
  json::Writer writer(out, json::Style::Compact, json::ExponentSign::Always);
  write_trigger_graph_document_data(writer, document);
  return out;
}

std::string trigger_graph_document_pretty(const TriggerGraphDocument& document) {
  std::string out;
  json::Writer writer(out, json::Style::Pretty, json::ExponentSign::Always);
  write_trigger_graph_document_data(writer, document);
  return out;
}

// For example, a document with neither lane hashes the compact text
// {"draft":null,"published":null}.
std::string trigger_graph_document_checksum(const TriggerGraphDocument& document) {
  return text::sha256_hex(trigger_graph_document_compact(document));
}

}  // namespace qm::trigger_graph

namespace qm::json {

bool Codec<trigger_graph::TriggerGraphDocument>::read(Cursor& c, trigger_graph::TriggerGraphDocument& out) {
  Token token;
  if (!c.peek(token)) return false;
  // An array selects the positional form; any other token, including a non-object, is handed to
  // the object form to accept or reject.
  if (token == Token::Array) return trigger_graph::array_form().read_array(c, out);
  return trigger_graph::object_form().read(c, out);
}

}  // namespace qm::json
