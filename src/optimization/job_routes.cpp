#include "optimization/job_routes.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "http/admin_credentials.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "net/json_body.hpp"
#include "net/query.hpp"
#include "optimization/runner.hpp"
#include "sketchfab/api_error.hpp"
#include "text/uuid.hpp"

namespace qm::optimization {

inline const json::Record<StartOptimization>& json_description(std::type_identity<StartOptimization>) {
  static const json::Record<StartOptimization> record{
      "StartOptimization",
      {
          json::field("sourceSha256", &StartOptimization::source_sha256),
          json::field("profile", &StartOptimization::profile),
      }};
  return record;
}

namespace asio = boost::asio;

namespace {

net::Response job_response(unsigned status, const OptimizationJob& job) {
  auto body = job.to_json();
  if (!body) return net::Response::text(500, body.error());
  return net::Response::json(status, std::move(body).value());
}

net::Response job_not_found() {
  return sketchfab::OptimizationApiError{404, "Optimization job was not found"}.into_response();
}

// Lower case only: the task compares the digest byte for byte with the lower-case SHA-256 it
// computes, so an upper-case digest could never find its source.
bool is_source_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Spawning runs a task in place until it first waits; the job waits behind a post instead, so the
// start answer never waits for any of its steps.
asio::awaitable<void> after_the_answer(asio::awaitable<void> task) {
  co_await asio::post(asio::use_awaitable);
  co_await std::move(task);
}

void mark_cancelled(OptimizationJob& job) {
  if (job.state == OptimizationJobState::Queued || job.state == OptimizationJobState::Running ||
      job.state == OptimizationJobState::Validating || job.state == OptimizationJobState::Cancelled) {
    job.state = OptimizationJobState::Cancelled;
  }
}

}  // namespace

net::Handler start_optimization_handler(std::shared_ptr<const OptimizationLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto request = net::extract_json<StartOptimization>(req);
    if (!request) co_return std::move(request).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return sketchfab::loopback_refusal();
    if (!is_source_digest(request->source_sha256)) {
      co_return sketchfab::make_optimization_request_error("invalid source identity").into_response();
    }
    if (request->profile != OptimizationProfile{}.profile) {
      co_return sketchfab::make_optimization_request_error("unsupported optimization profile")
          .into_response();
    }
    const std::string id = text::Uuid::random_v4().to_string();
    const OptimizationJob queued = new_optimization_job(id, request->source_sha256);
    sketchfab::CancelFlag flag = co_await state->jobs.start(id, queued);
    auto task = after_the_answer(run_optimization_job(state, id, request->source_sha256, std::move(flag)));
    if (state->runtime.tasks) {
      // Refused only once the service is stopping; the job then stays queued until the process ends.
      state->runtime.tasks->spawn(std::move(task));
    } else {
      asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    }
    co_return job_response(202, queued);
  };
}

net::Handler optimization_job_handler(std::shared_ptr<const OptimizationLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto id = net::path_param(req, "id");
    if (!id) co_return std::move(id).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return sketchfab::loopback_refusal();
    const auto job = co_await state->jobs.find(*id);
    if (!job) co_return job_not_found();
    co_return job_response(200, *job);
  };
}

net::Handler cancel_optimization_handler(std::shared_ptr<const OptimizationLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto id = net::path_param(req, "id");
    if (!id) co_return std::move(id).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return sketchfab::loopback_refusal();
    const auto job = co_await state->jobs.cancel(*id, mark_cancelled);
    if (!job) co_return job_not_found();
    co_return job_response(200, *job);
  };
}

net::Handler export_optimization_handler(std::shared_ptr<const OptimizationLocalState> state) {
  return [state = std::move(state)](net::Request& req) -> asio::awaitable<net::Response> {
    auto id = net::path_param(req, "id");
    if (!id) co_return std::move(id).rejection();
    if (!http::is_loopback_peer(req.peer)) co_return sketchfab::loopback_refusal();
    // One copy of the record, so state and violations come from the same version.
    const auto job = co_await state->jobs.find(*id);
    if (!job) co_return job_not_found();
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("allowed");
    writer.boolean(job->state == OptimizationJobState::Completed && job->violations.empty());
    writer.key("violations");
    writer.begin_array();
    for (const std::string& violation : job->violations) writer.string(violation);
    writer.end_array();
    writer.end_object();
    co_return net::Response::json(200, std::move(out));
  };
}

void add_optimization_routes(net::Router& group, std::shared_ptr<const OptimizationLocalState> state) {
  group.post("/api/admin/sketchfab/optimization/jobs", start_optimization_handler(state));
  group.get("/api/admin/sketchfab/optimization/jobs/{id}", optimization_job_handler(state));
  group.post("/api/admin/sketchfab/optimization/jobs/{id}/cancel", cancel_optimization_handler(state));
  group.get("/api/admin/sketchfab/optimization/jobs/{id}/export", export_optimization_handler(state));
}

}  // namespace qm::optimization
