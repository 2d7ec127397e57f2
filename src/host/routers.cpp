#include "host/routers.hpp"

#include "net/router.hpp"

namespace qm::host {

// Both routers answer 404 to every request until their subsystems register routes.
std::shared_ptr<const net::Router> build_authoring_router(HostState) {
  return std::make_shared<net::Router>();
}

Expected<std::shared_ptr<const net::Router>, std::string> build_player_asset_router(AssetServerConfig) {
  return std::shared_ptr<const net::Router>(std::make_shared<net::Router>());
}

}  // namespace qm::host
