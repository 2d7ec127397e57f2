#pragma once
// POST /v1/register: a button reporter of the running experience registers itself and learns the
// registry button that stands for it (projectUuid and buttonUuid, the ids its input events carry).
// Loopback peers only. The registration makes the reporter's project the active workspace, finds
// the reporter's button in the active registry or adds one, saves the registry into that workspace
// and announces "registry_changed".
//
//   table.merge(build_registration_router(state.clone()));
//
// It holds the workspace it switched to until it answers, and the registry writer lock from its
// snapshot through save, install, button-mode reset and publish, so the answer, the registry in
// memory, registry.doc and the change feed always agree.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "app_state/app_state.hpp"
#include "json/record.hpp"
#include "net/request.hpp"
#include "net/response.hpp"
#include "net/router.hpp"
#include "text/uuid.hpp"

namespace qm::http {

struct RegistrationRequest {
  std::optional<text::Uuid> project_uuid;  // any written form of a UUID
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> reporter_instance_ref;
  std::string display_name;
  std::string mode;
};

const json::Record<RegistrationRequest>& json_description(std::type_identity<RegistrationRequest>);

// The project UUID a registration derives: version 5 in the URL namespace over the projectId.
text::Uuid registration_project_uuid(std::string_view project_id);

boost::asio::awaitable<net::Response> post_v1_register(app_state::AppState& state,
                                                       const std::optional<net::PeerAddress>& peer,
                                                       const RegistrationRequest& request);

net::Router build_registration_router(app_state::AppState state);

}  // namespace qm::http
