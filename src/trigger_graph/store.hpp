#pragma once
// trigger-graph.doc: the draft and published trigger graphs, kind "QuillmereTriggerGraphState".
// A file of the older kind "QuillmereTriggerGraph", which held one bare graph, is read as a state
// whose two lanes both hold that graph at the file's revision; the file itself is not rewritten.
// Every save first copies the file it replaces, byte for byte, to trigger-graph.doc.bak.
//
//   auto loaded = trigger_graph::load_trigger_graph_document_blocking(paths.trigger_graph);
//   if (!loaded) return fail(loaded.error().display());   // a document failure or the findings
//   if (!*loaded) { /* no file: no trigger graph */ }
//   auto saved = co_await trigger_graph::save_trigger_graph_document(pool, path, next, current_revision);
//   if (saved) slot = std::move(*saved);                  // exactly what the file now holds
//
// The *_blocking functions belong on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "async/blocking_pool.hpp"
#include "expected/expected.hpp"
#include "persistence/atomic_write.hpp"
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

// Where a save keeps the file it replaces: the document's path with ".bak" appended.
std::filesystem::path trigger_graph_backup_path(const std::filesystem::path& path);

// Saves `document` as revision previous_revision + 1 (the revision of the state being replaced, 0
// when there is none). In order: both lanes are validated (nothing touched on failure); a revision
// that cannot be raised is refused (nothing touched); the existing file, when there is one, is
// copied to the backup path (a read or backup failure leaves the document untouched); then the
// document is replaced atomically, so a failure or a crash at any moment leaves the previous
// document whole. Answers the state now on disk. `fault` is the tests' seam into both writes.
Expected<TriggerGraphState, TriggerGraphError> save_trigger_graph_document_blocking(
    const std::filesystem::path& path, const TriggerGraphDocument& document, std::uint64_t previous_revision,
    const persistence::AtomicWriteFault& fault = {});

// The same on the blocking pool; work that did not complete is the Document error's Join case.
// Arguments are taken by reference: `co_await` keeps them alive across the call.
boost::asio::awaitable<Expected<TriggerGraphState, TriggerGraphError>> save_trigger_graph_document(
    async::BlockingPool& pool, const std::filesystem::path& path, const TriggerGraphDocument& document,
    std::uint64_t previous_revision);

}  // namespace qm::trigger_graph
