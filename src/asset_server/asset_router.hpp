#pragma once
// Entry point for the host: scans the catalogue and gives the router of the asset listener, or the
// scan's error text, which ends start-up.
//
//   auto router = qm::asset_server::build_asset_router(configs.assets);
//   if (!router) return fail(router.error());
//   serve(asset_listener, *router);   // peer addresses are not needed

#include <memory>
#include <string>

#include "expected/expected.hpp"
#include "host/host_config.hpp"

namespace qm::net {
class Router;
}

namespace qm::asset_server {

Expected<std::shared_ptr<const net::Router>, std::string> build_asset_router(host::AssetServerConfig config);

}  // namespace qm::asset_server
