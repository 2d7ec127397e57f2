#pragma once
// The authoring router over real HTTP with a fresh data folder, for the scene and mapping
// endpoints: calls with the native token and a project, the change events published since the
// last look, and the pairing the transform edit reads (set before the first call).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "persistence/temp_folder.hpp"
#include "runtime_pairing/pairing_handle.hpp"

namespace qm::http::test {

// One mapping as the authoring application sends it; the fields the checks read are parameters.
inline std::string mapping_json(const std::string& mapping_uuid, const std::string& target_object_id = "lamp",
                                const std::string& on_url = "http://127.0.0.1:9/on",
                                const std::string& off_url = "https://127.0.0.1:9/off",
                                const std::string& on_easing = "linear") {
  return R"({"mappingUuid":")" + mapping_uuid +
         R"(","buttonUuid":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
         R"("targetObjectId":")" +
         target_object_id +
         R"(","effectKind":"visibility","enabled":true,"target":"All",)"
         R"("states":{"off":{"apiUrl":")" +
         off_url +
         R"(","method":"POST","headers":{},"body":null,"properties":null},)"
         R"("on":{"apiUrl":")" +
         on_url +
         R"(","method":"PUT","headers":{},"body":null,"properties":null}},)"
         R"("transitions":{"off":{"durationMs":0,"delayMs":0,"easing":"ease"},)"
         R"("on":{"durationMs":250,"delayMs":0,"easing":")" +
         on_easing +
         R"("}},)"
         R"("priority":0,"updatedAtUtc":"2026-03-01T08:00:00Z"})";
}

class AdminEndpoints : public ::testing::Test {
 protected:
  AdminEndpoints() : state_(test_state_.state().clone()), changes_(state_.changes.subscribe()) {}

  // The pairing the edit reads, with runtime requests bounded by `deadline`. Before the first call.
  void use_pairing(runtime_pairing::RuntimePairingState pairing,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    ASSERT_FALSE(server_) << "the router already holds the pairing";
    runtime_pairing::RuntimePairingServices services = state_.pairing->services;
    services.deadlines.request = deadline;
    state_.pairing =
        std::make_shared<runtime_pairing::RuntimePairing>(std::move(pairing), std::move(services));
  }

  AuthoringServer& server() {
    if (!server_) {
      server_ = std::make_unique<AuthoringServer>([this](std::uint16_t port) {
        return build_authoring_router(state_.clone(), {.authoring_port = port, .now = clock_.function()});
      });
    }
    return *server_;
  }

  // With the native token; the project as x-quillmere-project-id when not empty; a JSON content
  // type when there is a body and `json` holds.
  Answer call(const std::string& method, const std::string& target, const std::string& project,
              const std::string& body = {}, bool json = true) {
    std::vector<net::Header> headers{kToken};
    if (!project.empty()) headers.push_back({"x-quillmere-project-id", project});
    if (json && !body.empty()) headers.push_back({"content-type", "application/json"});
    return send(server(), Call(method, target, std::move(headers), body));
  }

  std::filesystem::path folder(const std::string& project) const {
    return state_.config->data_dir / "workspaces" / project;
  }

  // The compact payloads of the events of `kind` published since the last look.
  std::vector<std::string> events_of(std::string_view kind) {
    std::vector<std::string> payloads;
    while (auto received = changes_.try_recv()) {
      if (const auto* event = std::get_if<events::ChangeEvent>(&*received)) {
        if (event->kind == kind) payloads.push_back(json::write_compact(event->payload));
      }
    }
    return payloads;
  }

  static std::string read_file(const std::filesystem::path& path) {
    return qm::persistence::TempFolder::read_file(path);
  }
  static void write_file(const std::filesystem::path& path, std::string_view bytes) {
    qm::persistence::TempFolder::write_file(path, bytes);
  }

  ManualClock clock_;
  TestState test_state_;
  app_state::AppState state_;
  events::ChangeFeed::Channel::Receiver changes_;

 private:
  std::unique_ptr<AuthoringServer> server_;
};

}  // namespace qm::http::test
