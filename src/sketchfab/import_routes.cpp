#include "sketchfab/import_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "http/admin_credentials.hpp"
#include "json/record.hpp"
#include "net/json_body.hpp"
#include "net/query.hpp"
#include "sketchfab/api_error.hpp"
#include "sketchfab/import_runner.hpp"
#include "text/uuid.hpp"

namespace qm::sketchfab {

inline const json::Record<StartImport>& json_description(std::type_identity<StartImport>) {
  static const json::Record<StartImport> record{
      "StartImport",
      {
          json::field("assetUid", &StartImport::asset_uid),
          json::field("expectedMaxBytes", &StartImport::expected_max_bytes),
      }};
  return record;
}

namespace asio = boost::asio;

namespace {

net::Response job_response(unsigned status, const ImportJob& job) {
  auto body = job.to_json();
  if (!body) return net::Response::text(500, body.error());
  return net::Response::json(status, std::move(body).value());
}

net::Response job_not_found() {
  return OptimizationApiError{404, "Import job was not found"}.into_response();
}

void mark_cancelled(ImportJob& job) {
  if (job.state != ImportJobState::Completed && job.state != ImportJobState::Failed) {
    job.state = ImportJobState::Cancelled;
  }
}

}  // namespace

net::Handler start_import_handler(std::shared_ptr<const SketchfabLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto request = net::extract_json<StartImport>(req);
    if (!request) co_return std::move(request).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return loopback_refusal();

    const std::string id = text::Uuid::random_v4().to_string();
    const ImportJob queued = new_import_job(id, request->asset_uid);
    CancelFlag flag = co_await state->import_jobs.start(id, queued);
    auto task = run_sketchfab_import_task(state, id, std::move(request).value(), std::move(flag));
    if (state->runtime.tasks) {
      // Refused only once the service is stopping; the job then stays queued until the process ends.
      state->runtime.tasks->spawn(std::move(task));
    } else {
      asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    }
    co_return job_response(202, queued);
  };
}

net::Handler import_job_handler(std::shared_ptr<const SketchfabLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto id = net::path_param(req, "id");
    if (!id) co_return std::move(id).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return loopback_refusal();
    const auto job = co_await state->import_jobs.find(*id);
    if (!job) co_return job_not_found();
    co_return job_response(200, *job);
  };
}

net::Handler cancel_import_handler(std::shared_ptr<const SketchfabLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto id = net::path_param(req, "id");
    if (!id) co_return std::move(id).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return loopback_refusal();
    const auto job = co_await state->import_jobs.cancel(*id, mark_cancelled);
    if (!job) co_return job_not_found();
    co_return job_response(200, *job);
  };
}

}  // namespace qm::sketchfab
