#pragma once
// POST /v1/input: a button press or release of the running experience. Checked in this order —
// rate window (429), fields (400), registry (409), button (409), replay guard (202 replay, 400),
// published graph (409), mode (400) — then compiled against the graph and the scene's room frame
// (409, 400) and handed to the button's dispatch lane; answered 202 without waiting for the
// runtime. A step that refuses undoes nothing an earlier step changed.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "app_state/app_state.hpp"
#include "input/input_event.hpp"
#include "net/peer_address.hpp"
#include "net/response.hpp"
#include "net/router.hpp"

namespace qm::input {

boost::asio::awaitable<net::Response> process_input_event(app_state::AppState& state,
                                                          const std::optional<net::PeerAddress>& peer,
                                                          const InputEvent& event);

// POST /v1/input, reading the body as an InputEvent (415, 400, 413, 422 before any check).
net::Router build_input_router(app_state::AppState state);

}  // namespace qm::input
