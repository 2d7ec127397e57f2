#include "app_state/document_loads.hpp"

#include "persistence/document.hpp"
#include "persistence/document_io.hpp"

namespace qm::app_state {

boost::asio::awaitable<persistence::DocumentResult<StoredMappings>> load_mappings_data(
    async::BlockingPool& pool, std::filesystem::path path) {
  co_return persistence::join_outcome(
      co_await async::run_blocking(pool, [&] { return persistence::load_mappings_document_blocking(path); }));
}

boost::asio::awaitable<Expected<std::optional<StoredTriggerGraph>, trigger_graph::TriggerGraphError>>
load_trigger_graph_data(async::BlockingPool& pool, std::filesystem::path path) {
  auto outcome = co_await async::run_blocking(
      pool, [&] { return trigger_graph::load_trigger_graph_document_blocking(path); });
  if (!outcome) {
    co_return Unexpected(trigger_graph::TriggerGraphError(
        persistence::DocumentError(persistence::DocumentError::Join{outcome.error().message()})));
  }
  co_return std::move(*outcome);
}

}  // namespace qm::app_state
