#include "http/authoring_layers.hpp"

#include <utility>

#include "http/cors.hpp"
#include "http/request_id.hpp"
#include "net/body_limit.hpp"
#include "net/static_folder.hpp"

namespace qm::http {

net::Router wrap_authoring_routes(net::Router table, net::Router model_import_routes,
                                  const AdminAccess& access,
                                  const std::optional<std::filesystem::path>& authoring_dir,
                                  net::Layer workspace_identity) {
  // Each layer covers what is registered when it is applied (404 and 405 answers included), so
  // the order of these lines is the order of coverage, innermost first. No route can be added to
  // a router after a layer, so the model-import routes join a router built around the table's
  // CORS and body limit.
  net::Router inner = std::move(table);
  inner.layer(net::body_limit_layer(kAuthoringBodyLimit));
  inner.layer(cors_layer(access.origins));
  net::Router router = net::Router::around(std::move(inner));
  router.merge(std::move(model_import_routes));
  if (workspace_identity) router.layer(std::move(workspace_identity));
  router.layer(admin_security_layer(access));
  router.layer(request_id_layer());
  if (authoring_dir) router.mount("/authoring", net::static_folder_handler(*authoring_dir, "/authoring"));
  return router;
}

}  // namespace qm::http
