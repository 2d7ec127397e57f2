#pragma once
// A route table shaped like the authoring listener's, with handlers that only say they were
// reached, for testing the layers around the table before every real handler exists.
//
//   GET /health; POST, PUT /api/templates/{template_id}/customisations; POST /v1/input (reads its
//   body); the session routes; GET, PUT /admin/scene; PATCH /admin/registry/buttons/{id}/mode;
//   and, as the model-import router, POST /api/admin/sketchfab/imports with its own 2 MiB limit.

#include <filesystem>
#include <optional>

#include "http/authoring_server.hpp"
#include "http/security.hpp"
#include "net/router.hpp"

namespace qm::http::test {

inline constexpr std::string_view kReached = "reached";

// The stand-in table wrapped in the authoring layers.
net::Router stand_in_authoring_router(
    const AdminAccess& access, const std::optional<std::filesystem::path>& authoring_dir = std::nullopt);

// The stand-in router over real HTTP, with a fresh state (native token set) and the test clock.
struct StandInServer {
  StandInServer()
      : server([this](std::uint16_t) { return stand_in_authoring_router(state.access(clock)); }) {}
  Answer send(const Call& call) { return test::send(server, call); }

  ManualClock clock;
  TestState state;
  AuthoringServer server;
};

}  // namespace qm::http::test
