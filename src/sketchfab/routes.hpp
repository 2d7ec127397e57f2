#pragma once
// The model library's route group: search, model detail, the authorisation status and the import
// jobs (optimisation routes join it as they are built). It carries its own state instead of the
// application state, lies outside the authoring listener's CORS and 1 MiB layers, and holds JSON
// bodies to 2 MiB. The admin security layer outside it has already refused foreign peers; each
// handler still applies the loopback rule itself, with its own answer.
//
//   net::Router group = build_sketchfab_router({.scene_document = config.scene_path});

#include <filesystem>
#include <memory>
#include <optional>

#include "net/client/http_client.hpp"
#include "net/handler.hpp"
#include "net/router.hpp"
#include "platform/environment.hpp"
#include "sketchfab/local_state.hpp"
#include "sketchfab/token.hpp"

namespace qm::sketchfab {

// JSON request bodies of the group may be this long.
inline constexpr std::size_t kModelLibraryBodyLimit = 2 * 1024 * 1024;

// Time limits and size bounds of the provider requests made here.
inline constexpr std::chrono::milliseconds kMetadataTimeLimit{15'000};
inline constexpr std::uint64_t kMetadataSizeBound = 2 * 1024 * 1024;

struct SketchfabRouterOptions {
  // The top-level scene.doc; its folder is the data folder (".") when the path has none.
  std::filesystem::path scene_document;
  platform::EnvLookup env = platform::process_environment;
  // The stored token; by default the data folder's credential files.
  std::optional<StoredCredentialReader> stored_token = std::nullopt;
  net::HttpClientOptions client = {};  // default outside tests
  // The task group and blocking pool import jobs run on (the application state's).
  ImportRuntime runtime = {};
};

// The stored provider token of a data folder: the credential files' entry, read only.
StoredCredentialReader credential_files_token_reader(std::filesystem::path data_folder);

// Builds the group's state and routes. A state that cannot be built stops start-up: this throws
// std::runtime_error("Sketchfab local state must initialize: ApiError { status: 502, ... }").
net::Router build_sketchfab_router(SketchfabRouterOptions options);

net::Handler auth_status_handler(std::shared_ptr<const SketchfabLocalState> state);
net::Handler search_handler(std::shared_ptr<const SketchfabLocalState> state);
net::Handler model_handler(std::shared_ptr<const SketchfabLocalState> state);

}  // namespace qm::sketchfab
