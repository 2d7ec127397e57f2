#pragma once
// trigger-graph.doc: the draft and published trigger graphs, kind "QuillmereTriggerGraphState".
// A file of the older kind "QuillmereTriggerGraph", which held one bare graph, is read as a state
// whose two lanes both hold that graph at the file's revision; the file itself is not rewritten.
//
//   auto loaded = trigger_graph::load_trigger_graph_document_blocking(paths.trigger_graph);
//   if (!loaded) return fail(loaded.error().display());   // a document failure or the findings
//   if (!*loaded) { /* no file: no trigger graph */ }
//
// Blocking: run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <string_view>

#include "expected/expected.hpp"
#include "persistence/document.hpp"
#include "trigger_graph/error.hpp"
#include "trigger_graph/graph_document.hpp"

namespace qm::trigger_graph {

inline constexpr std::string_view kTriggerGraphStateKind = "QuillmereTriggerGraphState";
inline constexpr std::string_view kTriggerGraphOlderKind = "QuillmereTriggerGraph";

// The state as the shared state holds it: both lanes with the document's revision.
using TriggerGraphState = persistence::RevisionedDocument<TriggerGraphDocument>;

// None when the file does not exist. A file of the state kind is checked for its checksum, then
// both lanes are validated; a file that does not read as the state kind is read again as the
// older kind, and that attempt's failure is the one reported.
Expected<std::optional<TriggerGraphState>, TriggerGraphError> load_trigger_graph_document_blocking(
    const std::filesystem::path& path);

}  // namespace qm::trigger_graph
