#pragma once
// Keeps trying the stored credential while the runtime is away, and ends for good once the
// pairing is restored, rejected or replaced.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime_pairing/pairing_handle.hpp"

namespace qm::runtime_pairing {

// While the state says reconnectRequired: wait, try the credential the state holds, and swap the
// result in only if the state is still reconnectRequired with that same credential (a pairing or
// unpairing made meanwhile wins). After a reconnection: one INFO event, the scene preload and its
// outcome event. Ends when stopped (a cancellation of any wait).
boost::asio::awaitable<void> run_pairing_reconnect_task(std::shared_ptr<RuntimePairing> pairing);

}  // namespace qm::runtime_pairing
