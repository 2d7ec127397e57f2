// POST, PUT /api/templates/{template_id}/customisations and POST /api/autosave: each files the
// request's data as a side document of the project's workspace. Nothing here reads them back.

#include <utility>

#include "http/workspace_identity.hpp"
#include "json/writer.hpp"
#include "net/json_body.hpp"
#include "net/query.hpp"
#include "templates/routes.hpp"
#include "templates/side_documents.hpp"

namespace qm::templates {
namespace {

net::Response failure(std::string_view code, const persistence::DocumentError& error) {
  return net::Response::json(
      500, json::write_compact(json::Object{{"error", code}, {"message", error.display()}}));
}

// The member `key` of an object body, or `fallback` when the body is no object or lacks it.
json::Value member_or(const json::Value& body, std::string_view key, json::Value fallback) {
  if (const json::Value* member = body.find(key)) return *member;
  return fallback;
}

}  // namespace

boost::asio::awaitable<net::Response> post_put_api_templates_customisations(
    const TemplateRoutesContext& context, const net::Request& req) {
  if (auto refused = write_access_refusal(context, req)) co_return std::move(*refused);
  app_state::AppState state = context.state.clone();
  net::Extracted<std::string> template_id = net::path_param(req, "template_id");
  if (!template_id) co_return std::move(template_id).rejection();
  net::Extracted<json::Value> body = net::extract_json_value(req);
  if (!body) co_return std::move(body).rejection();

  auto identity = http::read_body_workspace_identity(req.headers, *body);
  if (!identity) {
    co_return http::workspace_identity_required_response(http::workspace_identity_message(identity.error()));
  }
  const std::filesystem::path path = customisations_document_path(
      http::workspace_directory_for_identity(state.config->data_dir, *identity), *template_id);
  // The whole body when it carries no `customisations` member (an explicit null is kept).
  json::Value customisations = member_or(*body, "customisations", *body);
  const json::Value data = json::Object{{"customisations", std::move(customisations)},
                                        {"templateId", *template_id},
                                        {"workspace", workspace_object(*identity)}};

  auto revision = co_await overwrite_value_document(*state.blocking, *context.document_locks, path,
                                                    kCustomisationsKind, data);
  if (!revision) co_return failure("templateCustomisationSaveFailed", revision.error());
  co_return net::Response::json(
      200,
      json::write_compact(json::Object{{"ok", true}, {"revision", *revision}, {"templateId", *template_id}}));
}

boost::asio::awaitable<net::Response> post_api_autosave(const TemplateRoutesContext& context,
                                                        const net::Request& req) {
  if (auto refused = write_access_refusal(context, req)) co_return std::move(*refused);
  app_state::AppState state = context.state.clone();
  net::Extracted<json::Value> body = net::extract_json_value(req);
  if (!body) co_return std::move(body).rejection();

  auto identity = http::read_body_workspace_identity(req.headers, *body);
  if (!identity) {
    co_return http::workspace_identity_required_response(http::workspace_identity_message(identity.error()));
  }
  json::Value workspace = workspace_object(*identity);
  // Stored as posted: the autosave is the author's copy, never validated and never read back.
  const json::Value data =
      json::Object{{"customisations", member_or(*body, "customisations", json::Object{})},
                   {"mappings", member_or(*body, "mappings", json::Value())},
                   {"scene", member_or(*body, "scene", json::Value())},
                   {"source", "autosave"},
                   {"templateId", member_or(*body, "templateId", json::Value())},
                   {"workspace", workspace}};
  const std::filesystem::path path =
      autosave_document_path(http::workspace_directory_for_identity(state.config->data_dir, *identity));

  auto revision =
      co_await overwrite_value_document(*state.blocking, *context.document_locks, path, kAutosaveKind, data);
  if (!revision) co_return failure("autosaveFailed", revision.error());
  co_return net::Response::json(
      200, json::write_compact(
               json::Object{{"ok", true},
                            {"revision", *revision},
                            {"saved", json::Array{"customisations", "scene", "mappings", "templateId"}},
                            {"workspace", std::move(workspace)}}));
}

}  // namespace qm::templates
