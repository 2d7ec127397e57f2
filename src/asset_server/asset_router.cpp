#include "asset_server/asset_router.hpp"

#include "asset_server/asset_request.hpp"
#include "asset_server/catalog.hpp"
#include "net/router.hpp"

namespace qm::asset_server {

Expected<std::shared_ptr<const net::Router>, AssetServerError> build_asset_router(AssetServerConfig config) {
  auto catalog = prepare_player_asset_catalog(std::move(config));
  if (!catalog) return Unexpected(catalog.error());
  auto shared = std::make_shared<const PlayerAssetCatalog>(std::move(*catalog));
  auto router = std::make_shared<net::Router>();
  // One handler for every method and path: the asset listener has no routes of its own.
  router->fallback([shared](net::Request& request) -> boost::asio::awaitable<net::Response> {
    co_return handle_asset_request(*shared, request, text::UtcTime::now());
  });
  return std::shared_ptr<const net::Router>(std::move(router));
}

}  // namespace qm::asset_server
