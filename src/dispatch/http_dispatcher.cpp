#include "dispatch/http_dispatcher.hpp"

#include "runtime_pairing/runtime_probe.hpp"

namespace qm::dispatch {

net::ClientResult<net::HttpClient> RuntimeClients::client_for(
    const net::HttpClientOptions& options, const runtime_pairing::RuntimePairingState& pairing) {
  std::string key = pairing.runtime_url.value_or("") + '\n' + pairing.controller_id.value_or("") + '\n' +
                    pairing.trust_token.value_or("");
  std::lock_guard hold(mutex_);
  if (!client_ || key != pairing_key_) {
    net::HttpClientOptions kept = options;
    kept.idle_connections = kIdleConnections;
    auto made = net::HttpClient::create(kept);
    if (!made) return made;
    client_ = std::move(made.value());
    pairing_key_ = std::move(key);
  }
  return *client_;
}

boost::asio::awaitable<void> run_input_dispatch_task(std::vector<RuntimeCommand> commands,
                                                     std::shared_ptr<const HttpDispatcher> dispatcher) {
  const runtime_pairing::RuntimePairingState pairing = co_await dispatcher->pairing->snapshot();
  if (!pairing.runtime_url || !pairing.controller_id || !pairing.trust_token) co_return;
  std::string_view base = *pairing.runtime_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string action_url = std::string(base) + "/api/action";
  auto client = dispatcher->clients->client_for(dispatcher->client_options, pairing);

  for (const RuntimeCommand& command : commands) {
    {
      auto holding = co_await dispatcher->tracker->lock.lock();
      dispatcher->tracker->tracker.record_pending_dispatch(command.dispatch_id, command.graph_revision,
                                                           command.sequence, command.target.object_id,
                                                           command.action.kind);
    }
    if (!client) {
      dispatcher->diagnostics.append(
          diagnostics::DiagnosticLevel::error, kCommandRequestFailed,
          json::Object{{"dispatchId", command.dispatch_id}, {"message", client.error().message}});
      continue;
    }
    net::ClientRequest request =
        runtime_pairing::runtime_request("POST", action_url, dispatcher->request_timeout);
    request.headers.push_back({std::string(runtime_pairing::kControllerIdHeader), *pairing.controller_id});
    request.headers.push_back({std::string(runtime_pairing::kTrustTokenHeader), *pairing.trust_token});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = command.to_json();
    auto answer = co_await client->send(std::move(request));
    if (!answer) {
      dispatcher->diagnostics.append(
          diagnostics::DiagnosticLevel::error, kCommandRequestFailed,
          json::Object{{"dispatchId", command.dispatch_id}, {"message", answer.error().message}});
    } else if (answer->status < 200 || answer->status > 299) {
      dispatcher->diagnostics.append(
          diagnostics::DiagnosticLevel::warn, kCommandReturnedFailure,
          json::Object{{"dispatchId", command.dispatch_id}, {"status", answer->status}, {"url", action_url}});
    }
  }
}

}  // namespace qm::dispatch
