#pragma once
// The public health and status answers of the authoring listener: whether the service is up, and
// how a caller reaches the authoring application for a project. No loopback rule, session or
// workspace rule applies; both only read, and /status never switches the active workspace.
//
//   table.get("/health", health_handler());
//   table.get("/status", status_handler(state.clone(), {.bind_ip = "0.0.0.0", .port = bound_port}));
//
//   GET /status?projectId=room-1&projectName=Main+Hall
//   → "authoringUrl": "http://<Host>/authoring/?projectId=room-1&projectName=Main%20Hall"

#include <string_view>

#include "app_state/app_state.hpp"
#include "http/status_origin.hpp"
#include "json/value.hpp"
#include "net/handler.hpp"

namespace qm::http {

// The "runtime" of both answers: what the service is built with.
inline constexpr std::string_view kServiceRuntime = "cpp";

// {"ok":true,"runtime":...,"service":"quillmere"}
json::Value health_value();

// GET /health.
net::Handler health_handler();
// GET /status. Takes the pairing state's read lock and the active-identity lock, one after the
// other and never both.
net::Handler status_handler(app_state::AppState state, AuthoringAddress address);

}  // namespace qm::http
