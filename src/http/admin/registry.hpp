#pragma once
// The registry admin endpoints:
//   POST  /admin/reconcile                          re-reads the configured IFX into the top-level
//                                                   registry.doc now, without waiting for the watcher
//   PATCH /admin/registry/buttons/{button_uuid}/mode sets one active button's mode, "momentary" or
//                                                   "toggle", in the active workspace's registry.doc
// Both answer a non-loopback peer 403 {"error":"loopback access required"} themselves too.
//
//   table.post("/admin/reconcile", admin_reconcile_handler(state.clone()));

#include "app_state/app_state.hpp"
#include "net/handler.hpp"

namespace qm::http {

net::Handler admin_reconcile_handler(app_state::AppState state);
net::Handler admin_button_mode_handler(app_state::AppState state);

}  // namespace qm::http
