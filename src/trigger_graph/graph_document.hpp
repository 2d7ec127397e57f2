#pragma once
// The two lanes of the trigger-graph state: the draft the author edits and the published graph
// the input dispatch runs, each with the document revision at which it was written.
//
//   json::Result<TriggerGraphDocument> d = read_trigger_graph_document(data_text);
//   std::string sha = trigger_graph_document_checksum(*d);   // over {"draft":...,"published":...}
//
// The document store reads the envelope's data member through the json::Codec of
// TriggerGraphDocument; write it with write_trigger_graph_document_data so that numbers keep the
// stored form (json::ExponentSign::Always).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "text/rfc3339.hpp"
#include "trigger_graph/graph.hpp"

namespace qm::trigger_graph {

struct TriggerGraphRevision {
  std::uint64_t revision = 0;
  text::UtcTime updated_at_utc;
  TriggerGraph graph;

  bool operator==(const TriggerGraphRevision&) const = default;
};

struct TriggerGraphDocument {
  std::optional<TriggerGraphRevision> draft;
  std::optional<TriggerGraphRevision> published;

  // A deep copy that shares nothing with this document.
  TriggerGraphDocument clone() const { return *this; }

  bool operator==(const TriggerGraphDocument&) const = default;
};

const json::Record<TriggerGraphRevision>& json_description(std::type_identity<TriggerGraphRevision>);

json::Result<TriggerGraphDocument> read_trigger_graph_document(
    std::string_view text, json::ReadOptions options = json::ReadOptions{});

// One lane member of the checksum text: the key, ":", then null or the revision, compact.
void write_revision_field(json::Writer& writer, std::string_view key,
                          const std::optional<TriggerGraphRevision>& lane);
// The document's value ({"draft": ..., "published": ...}, both always present) into any writer,
// e.g. the envelope's pretty data member.
void write_trigger_graph_document_data(json::Writer& writer, const TriggerGraphDocument& document);

std::string trigger_graph_document_compact(const TriggerGraphDocument& document);
std::string trigger_graph_document_pretty(const TriggerGraphDocument& document);
// SHA-256 of the compact text, 64 lowercase hexadecimal digits: the state document's checksum.
std::string trigger_graph_document_checksum(const TriggerGraphDocument& document);

}  // namespace qm::trigger_graph

namespace qm::json {

// Object form: a missing lane is none. Array form: both positions are needed.
template <>
struct Codec<trigger_graph::TriggerGraphDocument> {
  static bool read(Cursor& c, trigger_graph::TriggerGraphDocument& out);
  static void write(Writer& w, const trigger_graph::TriggerGraphDocument& v) {
    trigger_graph::write_trigger_graph_document_data(w, v);
  }
};

}  // namespace qm::json
