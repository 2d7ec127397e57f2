#pragma once
// The loads of the four documents that the shared state holds, as start-up and the workspace
// switch make them, in their order: mappings, scene, trigger graph, registry.
//
// The scene and the mapping set are loaded in full (kind, record and checksum). The trigger-graph
// state and the project registry are records of their own modules, and each record's checksum
// covers its declared member order. Until those modules load their documents themselves, their data
// is kept here as read: the envelope is parsed and the kind compared (the trigger-graph state also
// in its older single-graph kind), and the checksum and record rules are left to the record's load.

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

inline constexpr std::string_view kRegistryKind = "quillmere.registry.v1";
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

using DocumentLoad = persistence::DocumentResult<std::optional<json::Value>>;

boost::asio::awaitable<persistence::DocumentResult<StoredMappings>> load_mappings_data(async::BlockingPool& pool,
                                                                                       std::filesystem::path path);
boost::asio::awaitable<persistence::DocumentResult<std::optional<StoredTriggerGraph>>> load_trigger_graph_data(
    async::BlockingPool& pool, std::filesystem::path path);
// The registry's data only; the envelope's revision, time and digest are dropped.
boost::asio::awaitable<DocumentLoad> load_registry_data(async::BlockingPool& pool, std::filesystem::path path);

}  // namespace qm::app_state
