#pragma once
// The pairing subsystem's state handle: the pairing state behind its read-write lock, the commit
// mutex that keeps the stored credential and the state in step, and what pairing uses of its
// neighbours. AppState holds one shared handle to it.
//
//   RuntimePairingState copy = co_await pairing->snapshot();
//   RuntimePairingStatus view = co_await pairing->status();

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"
#include "async/async_shared_mutex.hpp"
#include "async/blocking_pool.hpp"
#include "diagnostics/log.hpp"
#include "dispatch/scene_preloader.hpp"
#include "json/value.hpp"
#include "net/client/http_client.hpp"
#include "runtime_pairing/credential_store.hpp"
#include "runtime_pairing/device_scanner.hpp"
#include "runtime_pairing/pairing_state.hpp"
#include "runtime_pairing/runtime_probe.hpp"
#include "text/rfc3339.hpp"

namespace qm::runtime_pairing {

// A copy of the open scene (none when no scene is open), taken under the scene's own read lock.
using SceneCopy = std::function<boost::asio::awaitable<std::optional<json::Value>>()>;

struct RuntimePairingServices {
  std::shared_ptr<const PairingCredentialStore> store;
  // Credential files are read and written there, off the request threads.
  std::shared_ptr<async::BlockingPool> blocking;
  diagnostics::DiagnosticsLog diagnostics;
  SceneCopy scene_copy;
  std::shared_ptr<const dispatch::ScenePreloader> preloader;
  // The `runtime-url` option exactly as given; the reconnect loop compares it again on every attempt.
  std::optional<std::string> configured_runtime_url;
  RuntimeDeadlines deadlines;
  net::HttpClientOptions client_options;
  std::function<text::UtcTime()> now = &text::UtcTime::now;
  std::chrono::milliseconds reconnect_delay{2000};
};

class RuntimePairing {
 public:
  RuntimePairing(RuntimePairingState initial, RuntimePairingServices services)
      : services(std::move(services)), state_(std::move(initial)) {}

  // A copy of the whole record, under the read lock.
  boost::asio::awaitable<RuntimePairingState> snapshot() const;
  // The status view, built under the read lock.
  boost::asio::awaitable<RuntimePairingStatus> status() const;
  // Replaces the record under the write lock and answers the view of what was stored.
  boost::asio::awaitable<RuntimePairingStatus> replace(RuntimePairingState next);
  // Replaces the record only while `still_current` holds for the record in place, checked under
  // the same write lock; answers whether it did.
  boost::asio::awaitable<bool> replace_if(
      RuntimePairingState next, const std::function<bool(const RuntimePairingState&)>& still_current);

  // Held by a pairing from its credential save to its swap, and by an unpairing from its delete to
  // its swap, so that with neither in flight the stored credential and the state describe one
  // pairing. Readers never take it.
  async::AsyncMutex commit;

  const RuntimePairingServices services;

  // The device scan in flight, which concurrent callers of /api/devices share.
  DeviceScanner device_scans;

 private:
  // Guards state_; held only to copy or to swap the whole record (and build the view of it).
  mutable async::AsyncSharedMutex lock_;
  RuntimePairingState state_;
};

// Runs a blocking credential-store call on the pool; a call that could not run becomes its text.
template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&>> run_store_call(const RuntimePairingServices& services,
                                                                   Call call) {
  auto ran = co_await async::run_blocking(*services.blocking, std::move(call));
  if (!ran) co_return Unexpected(std::string("credential store call did not run"));
  co_return std::move(*ran);
}

}  // namespace qm::runtime_pairing
