#pragma once
// The seam between the host run and the two routers it serves: the authoring router (built from
// the application state) and the player-asset router (built from its own configuration; its
// catalogue scan may refuse start-up with a message).

#include <memory>
#include <string>

#include "expected/expected.hpp"
#include "host/host_config.hpp"
#include "host/state.hpp"

namespace qm::net {
class Router;
}

namespace qm::host {

std::shared_ptr<const net::Router> build_authoring_router(HostState state);

Expected<std::shared_ptr<const net::Router>, std::string> build_player_asset_router(AssetServerConfig config);

}  // namespace qm::host
