#include "host/routers.hpp"

#include "asset_server/asset_router.hpp"
#include "http/router.hpp"
#include "net/router.hpp"

namespace qm::host {

std::shared_ptr<const net::Router> build_authoring_router(HostState state, std::uint16_t authoring_port) {
  return std::make_shared<const net::Router>(
      http::build_authoring_router(std::move(state.app), {.authoring_port = authoring_port}));
}

Expected<std::shared_ptr<const net::Router>, asset_server::AssetServerError> build_player_asset_router(
    asset_server::AssetServerConfig config) {
  return asset_server::build_asset_router(std::move(config));
}

}  // namespace qm::host
