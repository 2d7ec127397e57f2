#pragma once
// The template and autosave routes of the authoring listener:
//   GET       /api/templates                                  the catalogue (open to any peer)
//   POST      /api/templates/{template_id}/instantiate        a template becomes a project's scene
//   POST, PUT /api/templates/{template_id}/customisations     the author's adjustments to a template
//   POST      /api/autosave                                   the author's working state
// The three writes overwrite a project's files and grow the disk, while the listener may bind every
// interface: they answer 403 {"error":"loopback access required"} to a peer outside loopback or a
// present Origin outside the allowed ones, before anything is read or written.
//
//   table.merge(templates::build_template_routes(state.clone(), access.origins));

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app_state/app_state.hpp"
#include "http/allowed_origins.hpp"
#include "net/request.hpp"
#include "net/response.hpp"
#include "net/router.hpp"
#include "templates/value_document.hpp"

namespace qm::templates {

// What the handlers share: the application state, the origins whose pages may write, and the lock
// table that orders every write of one side document.
struct TemplateRoutesContext {
  app_state::AppState state;
  http::AllowedOrigins origins;
  std::shared_ptr<DocumentPathLocks> document_locks = std::make_shared<DocumentPathLocks>();
};

// 403 {"error":"loopback access required"} for a peer outside loopback or a foreign Origin; none
// when the request may write.
std::optional<net::Response> write_access_refusal(const TemplateRoutesContext& context,
                                                  const net::Request& req);

// The handlers; each takes its own copy of the shared state's handles.
boost::asio::awaitable<net::Response> get_api_templates(const TemplateRoutesContext& context);
boost::asio::awaitable<net::Response> post_api_templates_instantiate(const TemplateRoutesContext& context,
                                                                     const net::Request& req);
boost::asio::awaitable<net::Response> post_put_api_templates_customisations(
    const TemplateRoutesContext& context, const net::Request& req);
boost::asio::awaitable<net::Response> post_api_autosave(const TemplateRoutesContext& context,
                                                        const net::Request& req);

net::Router build_template_routes(app_state::AppState state, http::AllowedOrigins origins);

}  // namespace qm::templates
