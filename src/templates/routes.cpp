#include "templates/routes.hpp"

#include <utility>

#include "http/admin_credentials.hpp"
#include "http/api_error.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "templates/catalogue.hpp"

namespace qm::templates {

std::optional<net::Response> write_access_refusal(const TemplateRoutesContext& context,
                                                  const net::Request& req) {
  if (http::is_loopback_peer(req.peer) && http::origin_allowed(req.headers, context.origins))
    return std::nullopt;
  return net::Response::json(403,
                             json::write_compact(json::Object{{"error", http::kLoopbackAccessRequired}}));
}

boost::asio::awaitable<net::Response> get_api_templates(const TemplateRoutesContext& context) {
  app_state::AppState state = context.state.clone();
  const std::vector<TemplateDefinition> catalogue =
      co_await load_templates(*state.blocking, state.config->data_dir);
  co_return net::Response::json(200, templates_to_json(catalogue));
}

net::Router build_template_routes(app_state::AppState state, http::AllowedOrigins origins) {
  auto context = std::make_shared<const TemplateRoutesContext>(
      TemplateRoutesContext{std::move(state), std::move(origins), std::make_shared<DocumentPathLocks>()});
  net::Router routes;
  routes.post("/api/autosave", [context](net::Request& req) { return post_api_autosave(*context, req); });
  routes.get("/api/templates", [context](net::Request&) { return get_api_templates(*context); });
  routes.post("/api/templates/{template_id}/instantiate",
              [context](net::Request& req) { return post_api_templates_instantiate(*context, req); });
  routes.route("/api/templates/{template_id}/customisations", {net::Method::Post, net::Method::Put},
               [context](net::Request& req) { return post_put_api_templates_customisations(*context, req); });
  return routes;
}

}  // namespace qm::templates
