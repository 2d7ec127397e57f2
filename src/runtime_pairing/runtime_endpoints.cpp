#include "runtime_pairing/runtime_endpoints.hpp"

#include "http/admin_credentials.hpp"
#include "net/json_body.hpp"
#include "runtime_pairing/discovery.hpp"
#include "runtime_pairing/runtime_address.hpp"
#include "runtime_pairing/runtime_probe.hpp"
#include "text/unicode.hpp"

namespace qm::runtime_pairing {
namespace {

using PairingResult = Expected<RuntimePairingStatus, http::ApiError>;

Unexpected<http::ApiError> bad_gateway(std::string message) {
  return Unexpected(http::ApiError{502, std::move(message)});
}

Unexpected<http::ApiError> loopback_required() {
  return Unexpected(http::ApiError{403, std::string(http::kLoopbackAccessRequired)});
}

// What the runtime's reports back must carry, and what those report endpoints accept: a token
// with any other byte would pair and then be refused on every report.
bool is_sendable_token(std::string_view token) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

net::Response answer(PairingResult result) {
  if (!result) return std::move(result).error().into_response();
  return net::Response::json(200, result->to_json());
}

json::Value preload_detail(const dispatch::RuntimePreloadOutcome& outcome) {
  json::Array failures;
  for (const auto& [object_id, message] : outcome.failures) {
    failures.push_back(json::Value(json::Array{json::Value(object_id), json::Value(message)}));
  }
  json::Object detail;
  detail.insert_or_assign("attempted", json::Value(outcome.attempted));
  detail.insert_or_assign("preloaded", json::Value(outcome.preloaded));
  detail.insert_or_assign("failures", json::Value(std::move(failures)));
  return json::Value(std::move(detail));
}

// Save, preload and swap, under the commit mutex, so that no unpairing or other pairing can come
// between this save and this swap.
boost::asio::awaitable<RuntimePairingStatus> commit_pairing(RuntimePairing& pairing,
                                                            RuntimePairingState next) {
  const RuntimePairingServices& services = pairing.services;
  auto committing = co_await pairing.commit.lock();

  const PairingCredential credential = *PairingCredential::from_state(next);
  auto saved = co_await run_store_call(services, [&] { return services.store->save(credential); });
  if (!saved) {
    // The entry stored before, if any, is left as it was.
    next.controller_id.reset();
    next.trust_token.reset();
    next.credential_status = CredentialStatus::PersistenceFailed;
    next.blocked_reason = std::string(kCredentialWarning) + saved.error();
  }

  std::optional<json::Value> scene;
  if (services.scene_copy) scene = co_await services.scene_copy();
  if (services.preloader) {
    const dispatch::RuntimePreloadOutcome outcome =
        co_await services.preloader->preload(std::move(scene), next);
    if (outcome.attempted > 0) {
      services.diagnostics.append(diagnostics::DiagnosticLevel::warn, "Runtime scene preload completed",
                                  preload_detail(outcome));
    }
  }
  co_return co_await pairing.replace(std::move(next));
}

}  // namespace

const json::Record<RuntimePairingRequest>& json_description(std::type_identity<RuntimePairingRequest>) {
  static const json::Record<RuntimePairingRequest> record{
      "RuntimePairingRequest",
      {
          json::field("runtimeUrl", &RuntimePairingRequest::runtime_url),
          json::field("label", &RuntimePairingRequest::label),
      }};
  return record;
}

const json::Record<QuestPairingResponse>& json_description(std::type_identity<QuestPairingResponse>) {
  static const json::Record<QuestPairingResponse> record{
      "QuestPairingResponse",
      {
          json::field("controllerId", &QuestPairingResponse::controller_id),
          json::field("trustToken", &QuestPairingResponse::trust_token),
          json::field("expiresAt", &QuestPairingResponse::expires_at),
      }};
  return record;
}

boost::asio::awaitable<PairingResult> pair_runtime(RuntimePairing& pairing,
                                                   const std::optional<net::PeerAddress>& peer,
                                                   const RuntimePairingRequest& request) {
  if (!http::is_loopback_peer(peer)) co_return loopback_required();
  const RuntimePairingServices& services = pairing.services;

  auto url = validate_runtime_url(request.runtime_url);
  if (!url) co_return bad_gateway(url.error());
  const std::string label(text::trim_white_space(request.label));
  if (url->empty() || label.empty()) co_return bad_gateway(std::string(kPairingFieldsRequired));

  auto client = net::HttpClient::create(services.client_options);
  if (!client) co_return bad_gateway(std::string(kPairingRequestFailed) + client.error().message);

  json::Object body;
  body.insert_or_assign("label", json::Value(label));
  net::ClientRequest pair_request =
      runtime_request("POST", *url + "/api/pair/request", services.deadlines.pairing_request);
  pair_request.headers.push_back({"Content-Type", "application/json"});
  pair_request.body = json::write_compact(json::Value(std::move(body)));
  auto sent = co_await client->send(std::move(pair_request));
  if (!sent) co_return bad_gateway(std::string(kPairingRequestFailed) + sent.error().message);
  if (sent->status < 200 || sent->status > 299) {
    co_return bad_gateway("Quest pairing request returned " + std::to_string(sent->status) + ": " +
                          quote_error_body(sent->body));
  }
  auto response = json::from_text<QuestPairingResponse>(sent->body);
  if (!response) co_return bad_gateway(std::string(kPairingRequestFailed) + response.error().display());
  if (text::is_blank(response->controller_id) || text::is_blank(response->trust_token)) {
    co_return bad_gateway(std::string(kPairingIncompleteResponse));
  }
  if (!is_sendable_token(response->controller_id) || !is_sendable_token(response->trust_token)) {
    co_return bad_gateway(
        std::string(kPairingRequestFailed) +
        "the runtime issued a controllerId or trustToken that cannot be sent in a request header");
  }
  // Nothing has changed up to here.

  RuntimeProbe probe = co_await probe_runtime(*client, *url, services.deadlines.request);
  const PairingCredential credential{*url, label, response->controller_id, response->trust_token};
  RuntimePairingState next =
      build_paired_runtime_state(credential, std::move(probe.headsets), probe.status,
                                 CredentialStatus::PairedThisSession, response->expires_at);
  co_return co_await commit_pairing(pairing, std::move(next));
}

boost::asio::awaitable<PairingResult> unpair_runtime(RuntimePairing& pairing,
                                                     const std::optional<net::PeerAddress>& peer) {
  if (!http::is_loopback_peer(peer)) co_return loopback_required();
  const RuntimePairingServices& services = pairing.services;
  auto committing = co_await pairing.commit.lock();
  auto removed = co_await run_store_call(services, [&] { return services.store->remove(); });
  if (!removed) co_return bad_gateway(removed.error());
  co_return co_await pairing.replace(RuntimePairingState::cleared());
}

net::Router build_runtime_router(std::shared_ptr<RuntimePairing> pairing) {
  net::Router router;
  router.get("/admin/runtime", [pairing](net::Request& req) -> boost::asio::awaitable<net::Response> {
    if (!http::is_loopback_peer(req.peer)) co_return answer(loopback_required());
    co_return answer(co_await pairing->status());
  });
  router.put("/admin/runtime", [pairing](net::Request& req) -> boost::asio::awaitable<net::Response> {
    net::Extracted<RuntimePairingRequest> body = net::extract_json<RuntimePairingRequest>(req);
    if (!body) co_return std::move(body).rejection();
    co_return answer(co_await pair_runtime(*pairing, req.peer, *body));
  });
  router.del("/admin/runtime", [pairing](net::Request& req) -> boost::asio::awaitable<net::Response> {
    co_return answer(co_await unpair_runtime(*pairing, req.peer));
  });
  router.get("/admin/runtime/discovery",
             [pairing](net::Request& req) -> boost::asio::awaitable<net::Response> {
               auto candidates = co_await discover_runtimes(*pairing, req.peer);
               if (!candidates) co_return std::move(candidates).error().into_response();
               co_return net::Response::json(200, runtime_candidates_json(*candidates));
             });
  return router;
}

}  // namespace qm::runtime_pairing
