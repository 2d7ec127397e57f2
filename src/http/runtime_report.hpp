#pragma once
// The headset runtime's reports back: POST /v1/runtime/ack and POST /v1/runtime/state. The
// runtime reaches them over the local network, so they carry no loopback rule; instead each
// report must name the paired controller in its body and carry the pairing's headers.
//
//   table.merge(build_runtime_report_router(state.clone()));

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app_state/app_state.hpp"
#include "dispatch/dispatch_tracker.hpp"
#include "expected/expected.hpp"
#include "http/api_error.hpp"
#include "net/headers.hpp"
#include "net/router.hpp"

namespace qm::http {

// Paired controller id and trust token both present, both headers visible ASCII (tab allowed) and
// equal to them, and the body's controllerId equal to the controller id. Every failure is the same
// 403 and names no reason.
boost::asio::awaitable<Expected<void, ApiError>> verify_runtime_report_credentials(
    const runtime_pairing::RuntimePairing& pairing, const net::Headers& headers,
    std::string_view body_controller_id);

// 400, 404 or 409 with the tracker's refusal text.
ApiError runtime_report_error(dispatch::RuntimeReportError error);

// Both routes; bodies are read before authentication, so a malformed body gets the reader's answer.
net::Router build_runtime_report_router(app_state::AppState state);

}  // namespace qm::http
