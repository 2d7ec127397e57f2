#pragma once
// The loads of the documents that the shared state holds, as start-up and the workspace switch make
// them, in their order: mappings, scene, trigger graph (the registry has its own load in
// registry/store.hpp).
//
// The scene and the mapping set are loaded in full (kind, record and checksum). The trigger-graph
// state is a record of its own module, whose checksum covers its declared member order. Until that
// module loads its document itself, its data is kept here as read: the envelope is parsed and the
// kind compared (also in the older single-graph kind), and the checksum and record rules are left
// to the record's load.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "json/value.hpp"
#include "persistence/document_error.hpp"
#include "persistence/mappings.hpp"

namespace qm::app_state {

inline constexpr std::string_view kTriggerGraphStateKind = "QuillmereTriggerGraphState";
inline constexpr std::string_view kTriggerGraphOlderKind = "QuillmereTriggerGraph";

// The mapping set with its revision; both lists empty at revision 0 when there is no file.
using StoredMappings = persistence::StoredMappings;

// The trigger-graph state document as read.
struct StoredTriggerGraph {
  std::string kind;
  std::uint64_t revision = 0;
  json::Value data;
};

boost::asio::awaitable<persistence::DocumentResult<StoredMappings>> load_mappings_data(async::BlockingPool& pool,
                                                                                       std::filesystem::path path);
boost::asio::awaitable<persistence::DocumentResult<std::optional<StoredTriggerGraph>>> load_trigger_graph_data(
    async::BlockingPool& pool, std::filesystem::path path);

}  // namespace qm::app_state
