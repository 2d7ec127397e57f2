#pragma once
// The seam between the host run and the two routers it serves: the authoring router (built from
// the application state) and the player-asset router (built from its own configuration; its
// catalogue scan, run once here, may refuse start-up with its message).

#include <cstdint>
#include <memory>
#include <string>

#include "asset_server/asset_server_config.hpp"
#include "asset_server/asset_server_error.hpp"
#include "expected/expected.hpp"
#include "host/host_config.hpp"
#include "host/state.hpp"

namespace qm::net {
class Router;
}

namespace qm::host {

// The port is the bound one (after binding, --port 0 gives the real port): pages served from it
// are allowed origins.
std::shared_ptr<const net::Router> build_authoring_router(HostState state, std::uint16_t authoring_port);

Expected<std::shared_ptr<const net::Router>, asset_server::AssetServerError> build_player_asset_router(
    asset_server::AssetServerConfig config);

}  // namespace qm::host
