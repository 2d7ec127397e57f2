#include "http/stand_in_routes.hpp"

#include "http/authoring_layers.hpp"
#include "http/sessions.hpp"
#include "net/body_limit.hpp"

namespace qm::http::test {
namespace {

boost::asio::awaitable<net::Response> reached(net::Request&) {
  co_return net::Response::text(200, std::string(kReached));
}

// Answers with the number of body bytes read, or the body reader's refusal.
boost::asio::awaitable<net::Response> read_whole_body(net::Request& req) {
  net::Extracted<std::string_view> body = net::read_body(req);
  if (!body) co_return std::move(body).rejection();
  co_return net::Response::text(200, std::to_string(body->size()));
}

}  // namespace

net::Router stand_in_authoring_router(const AdminAccess& access,
                                      const std::optional<std::filesystem::path>& authoring_dir) {
  net::Router table;
  table.get("/health", reached);
  table.route("/api/templates/{template_id}/customisations", {net::Method::Post, net::Method::Put}, reached);
  table.post("/v1/input", read_whole_body);
  table.merge(build_session_router(access));
  table.route("/admin/scene", {net::Method::Get, net::Method::Put}, reached);
  table.patch("/admin/registry/buttons/{button_uuid}/mode", reached);

  net::Router model_import;
  model_import.post("/api/admin/sketchfab/imports", read_whole_body);
  model_import.layer(net::body_limit_layer(2 * 1024 * 1024));

  return wrap_authoring_routes(std::move(table), std::move(model_import), access, authoring_dir);
}

}  // namespace qm::http::test
