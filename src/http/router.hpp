#pragma once
// The authoring listener's router: the route table (router.cpp, top to bottom in registration
// order) wrapped in the layers of authoring_layers.hpp, with the authoring application's folder
// mounted at /authoring. Built once at start-up, after the listeners are bound; immutable after.
//
//   net::Router router = build_authoring_router(state.clone(), {.authoring_port = listener.local_port()});
//   auto server = std::make_shared<net::Server>(io, std::move(listener),
//                                               std::make_shared<const net::Router>(std::move(router)));
//
// The server must hand handlers the TCP peer (ServerOptions::provide_peer_address, the default):
// without it every admin request is refused.

#include <cstdint>

#include "app_state/app_state.hpp"
#include "http/security.hpp"
#include "net/router.hpp"
#include "platform/environment.hpp"

namespace qm::http {

struct AuthoringRouterOptions {
  // The port the authoring listener is bound to (after binding, so --port 0 gives the real one);
  // pages served from it are allowed origins.
  std::uint16_t authoring_port = 8790;
  // Session expiry is measured on this clock.
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  // Where the model library reads the provider token's variable and the device scan its settings
  // (tests pass a table).
  platform::EnvLookup env = platform::process_environment;
};

// The authoring folder is the configuration's authoring_dir; nothing is mounted without one.
net::Router build_authoring_router(app_state::AppState state, AuthoringRouterOptions options);

}  // namespace qm::http
