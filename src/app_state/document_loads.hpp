#pragma once
// The loads of the documents that the shared state holds, as start-up and the workspace switch make
// them, in their order: mappings, scene, trigger graph (the registry has its own load in
// registry/store.hpp).
//
// Each is loaded in full: kind, record and checksum; the trigger-graph state's lanes are also
// validated.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/blocking_pool.hpp"
#include "json/value.hpp"
#include "persistence/document_error.hpp"
#include "persistence/mappings.hpp"
#include "trigger_graph/error.hpp"
#include "trigger_graph/store.hpp"

namespace qm::app_state {

// The mapping set with its revision; both lists empty at revision 0 when there is no file.
using StoredMappings = persistence::StoredMappings;

// The trigger-graph state with its document revision (an older single-graph file already
// converted to both lanes).
using StoredTriggerGraph = trigger_graph::TriggerGraphState;

boost::asio::awaitable<persistence::DocumentResult<StoredMappings>> load_mappings_data(
    async::BlockingPool& pool, std::filesystem::path path);
// None when there is no file; a document failure or the validation findings otherwise.
boost::asio::awaitable<Expected<std::optional<StoredTriggerGraph>, trigger_graph::TriggerGraphError>>
load_trigger_graph_data(async::BlockingPool& pool, std::filesystem::path path);

}  // namespace qm::app_state
