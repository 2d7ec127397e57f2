#include "sketchfab/local_state.hpp"

#include <utility>

#include "sketchfab/transport.hpp"
#include "text/quoted.hpp"

namespace qm::sketchfab {

Expected<std::shared_ptr<SketchfabLocalState>, OptimizationApiError> init_sketchfab_state(
    std::filesystem::path imports_folder, SketchfabStateOptions options) {
  auto client = build_sketchfab_http_client(options.client);
  if (!client) return Unexpected(OptimizationApiError{502, client_error_text(client.error().message)});
  SketchfabImportConfig import;
  import.imports_folder = std::move(imports_folder);
  import.download_permits = std::make_shared<async::AsyncSemaphore>(2);
  auto state = std::make_shared<SketchfabLocalState>(std::move(client).value(), std::move(import),
                                                     std::move(options.token_sources));
  state->runtime = std::move(options.runtime);
  return state;
}

std::string api_error_debug(const OptimizationApiError& error) {
  return "ApiError { status: " + std::to_string(error.status) +
         ", message: " + text::quoted_text(error.message) + " }";
}

}  // namespace qm::sketchfab
