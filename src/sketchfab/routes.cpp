#include "sketchfab/routes.hpp"

#include <stdexcept>
#include <utility>

#include "http/admin_credentials.hpp"
#include "json/reader.hpp"
#include "net/body_limit.hpp"
#include "net/query.hpp"
#include "optimization/job_routes.hpp"
#include "platform/credential_files.hpp"
#include "sketchfab/import_routes.hpp"
#include "sketchfab/models.hpp"
#include "sketchfab/search_query.hpp"
#include "sketchfab/transport.hpp"

namespace qm::sketchfab {

namespace asio = boost::asio;

namespace {

net::Response provider_failure(const ProviderError& error) {
  return provider_error_to_api_error(error).into_response();
}

}  // namespace

StoredCredentialReader credential_files_token_reader(std::filesystem::path data_folder) {
  return [files = platform::CredentialFiles(data_folder / "credentials")]() -> StoredCredentialRead {
    auto read = files.read(kTokenCredentialTarget);
    if (!read) return Unexpected(read.error().display());
    return std::move(read).value();
  };
}

net::Handler auth_status_handler(std::shared_ptr<const SketchfabLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    // Nothing is read before the peer passes.
    if (!http::is_loopback_peer(req.peer)) co_return loopback_refusal();
    co_return net::Response::json(200, sketchfab_auth_status(state->token_sources).to_json());
  };
}

net::Handler search_handler(std::shared_ptr<const SketchfabLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto query = parse_search_query(req.query);
    if (!query) co_return net::query_rejection(query.error());
    if (!http::is_loopback_peer(req.peer)) co_return loopback_refusal();

    auto token = resolve_sketchfab_token(state->token_sources);
    if (!token) co_return provider_failure(token.error());
    auto request = build_sketchfab_search_request(*query, std::move(token).value());
    if (!request) co_return provider_failure(request.error());
    auto answer =
        co_await send_sketchfab_request(state->client, *request, kMetadataTimeLimit, kMetadataSizeBound);
    if (!answer) co_return provider_failure(answer.error());
    if (auto refused = check_provider_status(answer->status)) co_return refused->into_response();
    auto page = parse_sketchfab_search_response(answer->body);
    if (!page) co_return provider_failure(page.error());
    co_return net::Response::json(200, page->to_json());
  };
}

net::Handler model_handler(std::shared_ptr<const SketchfabLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto uid = net::path_param(req, "uid");
    if (!uid) co_return std::move(uid).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return loopback_refusal();

    auto token = resolve_sketchfab_token(state->token_sources);
    if (!token) co_return provider_failure(token.error());
    auto request = build_sketchfab_model_request(*uid, std::move(token).value(), "");
    if (!request) co_return provider_failure(request.error());
    auto answer =
        co_await send_sketchfab_request(state->client, *request, kMetadataTimeLimit, kMetadataSizeBound);
    if (!answer) co_return provider_failure(answer.error());
    if (auto refused = check_provider_status(answer->status)) co_return refused->into_response();
    auto parsed = json::parse(answer->body);
    if (!parsed) co_return provider_failure(ProviderError{parsed.error().display()});
    auto model = parse_sketchfab_model(*parsed);
    if (!model) co_return provider_failure(model.error());
    co_return net::Response::json(200, model->to_json());
  };
}

net::Router build_sketchfab_router(SketchfabRouterOptions options) {
  std::filesystem::path data_folder = options.scene_document.parent_path();
  if (data_folder.empty()) data_folder = ".";
  // Read once, before the environment lookup moves into the token sources.
  const std::string optimizer_path = options.env("QUILLMERE_OPTIMIZER").value_or("gltfpack");
  const std::string path_variable = options.env("PATH").value_or("");
  StoredCredentialReader stored =
      options.stored_token ? std::move(*options.stored_token) : credential_files_token_reader(data_folder);
  auto state = init_sketchfab_state(
      data_folder / "imports",
      {TokenSources{std::move(options.env), std::move(stored)}, options.client, std::move(options.runtime)});
  if (!state) {
    throw std::runtime_error("Sketchfab local state must initialize: " + api_error_debug(state.error()));
  }
  std::shared_ptr<const SketchfabLocalState> shared = std::move(state).value();
  auto optimization = optimization::init_optimization_state(
      data_folder / "imports", data_folder / "optimization-cache", optimizer_path,
      {.path_variable = path_variable,
       .runtime = {.tasks = shared->runtime.tasks, .blocking = shared->runtime.blocking}});
  if (!optimization) {
    throw std::runtime_error("optimization local state must initialize: " + optimization.error().debug());
  }

  net::Router group;
  group.get("/api/admin/sketchfab/auth-status", auth_status_handler(shared));
  group.get("/api/admin/sketchfab/search", search_handler(shared));
  group.get("/api/admin/sketchfab/models/{uid}", model_handler(shared));
  group.post("/api/admin/sketchfab/imports", start_import_handler(shared));
  group.get("/api/admin/sketchfab/imports/{id}", import_job_handler(shared));
  group.post("/api/admin/sketchfab/imports/{id}/cancel", cancel_import_handler(shared));
  optimization::add_optimization_routes(group, std::move(optimization).value());
  group.layer(net::body_limit_layer(kModelLibraryBodyLimit));
  return group;
}

}  // namespace qm::sketchfab
