#include "app_state/document_loads.hpp"

#include "persistence/document.hpp"
#include "persistence/document_io.hpp"

namespace qm::app_state {
namespace {

using persistence::DocumentError;
using persistence::DocumentResult;
using Unverified = DocumentResult<std::optional<persistence::RevisionedDocument<json::Value>>>;

boost::asio::awaitable<Unverified> load_unverified(async::BlockingPool& pool, const std::filesystem::path& path,
                                                   std::string_view kind) {
  co_return persistence::join_outcome(co_await async::run_blocking(
      pool, [&] { return persistence::load_document_unverified_blocking(path, kind); }));
}

}  // namespace

boost::asio::awaitable<DocumentResult<StoredMappings>> load_mappings_data(async::BlockingPool& pool,
                                                                          std::filesystem::path path) {
  co_return persistence::join_outcome(
      co_await async::run_blocking(pool, [&] { return persistence::load_mappings_document_blocking(path); }));
}

boost::asio::awaitable<DocumentResult<std::optional<StoredTriggerGraph>>> load_trigger_graph_data(
    async::BlockingPool& pool, std::filesystem::path path) {
  auto loaded = co_await load_unverified(pool, path, kTriggerGraphStateKind);
  if (!loaded) {
    // A document of the older kind is read too; any other kind is reported against the state kind.
    const DocumentError::Kind* kind = loaded.error().kind();
    if (kind == nullptr || kind->actual != kTriggerGraphOlderKind) co_return Unexpected(loaded.error());
    loaded = co_await load_unverified(pool, path, kTriggerGraphOlderKind);
    if (!loaded) co_return Unexpected(loaded.error());
  }
  if (!*loaded) co_return std::optional<StoredTriggerGraph>{};
  auto& document = **loaded;
  co_return std::optional<StoredTriggerGraph>(
      StoredTriggerGraph{std::move(document.kind), document.revision, std::move(document.data)});
}

}  // namespace qm::app_state
