#pragma once
// The admin overview: read-only looks at the service's inner state for the authoring application.
//   GET /admin/diagnostics  the diagnostics log, oldest first
//   GET /admin/registry     the active registry, or null
//   GET /admin/detail       diagnostics, health, mappings, registry, pairing, dispatches and the
//                           scene's project UUID in one object
// Every object in the answers has its keys sorted. Each handler refuses a non-loopback peer with
// 403 {"error":"loopback access required"} itself too, whatever layer runs before it.
//
//   table.get("/admin/detail", admin_detail_handler(state.clone(), state.dispatcher->tracker, port));

#include <cstdint>
#include <memory>

#include "app_state/app_state.hpp"
#include "dispatch/dispatch_tracker.hpp"
#include "json/value.hpp"
#include "net/handler.hpp"

namespace qm::http {

net::Handler admin_diagnostics_handler(app_state::AppState state);
net::Handler admin_registry_handler(app_state::AppState state);

// `authoring_port` is the port the listener is bound to. Each part is read under its own lock,
// released before the next is taken; the summary marks overdue dispatches as timed out.
net::Handler admin_detail_handler(app_state::AppState state,
                                  std::shared_ptr<dispatch::DispatchTrackerSlot> tracker,
                                  std::uint16_t authoring_port);

// The scene's top-level "projectUuid" when the scene is an object and that member is a string.
json::Value scene_project_uuid_value(const std::optional<json::Value>& scene);

}  // namespace qm::http
