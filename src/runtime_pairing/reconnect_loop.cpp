#include "runtime_pairing/reconnect_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diagnostics/console_log.hpp"
#include "runtime_pairing/restore.hpp"

namespace qm::runtime_pairing {

boost::asio::awaitable<void> run_pairing_reconnect_task(std::shared_ptr<RuntimePairing> pairing) {
  namespace asio = boost::asio;
  const RuntimePairingServices& services = pairing->services;
  for (;;) {
    const RuntimePairingState copy = co_await pairing->snapshot();
    if (copy.credential_status != CredentialStatus::ReconnectRequired) co_return;
    const std::optional<PairingCredential> credential = PairingCredential::from_state(copy);
    if (!credential) co_return;

    asio::steady_timer delay(co_await asio::this_coro::executor, services.reconnect_delay);
    auto [waited] = co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;  // stopped

    RuntimePairingState result = co_await restore_runtime_pairing(
        services.configured_runtime_url, *credential, services.client_options, services.deadlines.request);
    const CredentialStatus outcome = result.credential_status;
    const bool swapped = co_await pairing->replace_if(result, [&](const RuntimePairingState& current) {
      return current.credential_status == CredentialStatus::ReconnectRequired &&
             PairingCredential::from_state(current) == credential;
    });
    if (!swapped) co_return;  // a pairing or unpairing replaced the state this attempt began from
    if (outcome == CredentialStatus::ReconnectRequired) continue;
    if (outcome != CredentialStatus::Restored) co_return;

    diagnostics::log_event(diagnostics::LogLevel::info, "quillmere_service::host::state",
                           "secure Quest pairing reconnected after runtime became available");
    std::optional<json::Value> scene;
    if (services.scene_copy) scene = co_await services.scene_copy();
    if (services.preloader) {
      dispatch::log_scene_preload_outcome(
          co_await services.preloader->preload(std::move(scene), std::move(result)));
    }
    co_return;
  }
}

}  // namespace qm::runtime_pairing
