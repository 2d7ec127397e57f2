#pragma once
// Entry point for the host: scans the catalogue and gives the router of the asset listener, or the
// scan's error, which ends start-up.
//
//   auto router = qm::asset_server::build_asset_router(config);
//   if (!router) return fail(router.error().display());
//   serve(asset_listener, *router);   // peer addresses are not needed

#include <memory>

#include "asset_server/asset_server_config.hpp"
#include "asset_server/asset_server_error.hpp"
#include "expected/expected.hpp"

namespace qm::net {
class Router;
}

namespace qm::asset_server {

Expected<std::shared_ptr<const net::Router>, AssetServerError> build_asset_router(AssetServerConfig config);

}  // namespace qm::asset_server
