#pragma once
// Carrying the commands of one button event to the headset runtime's action endpoint. The shared
// state holds one HttpDispatcher; the input endpoint starts one task per accepted event and does
// not wait for it.
//
//   state.tasks->spawn(dispatch::run_input_dispatch_task(std::move(commands), state.dispatcher));
//
// Each command is recorded in the tracker before it is posted, so the runtime's report always finds
// it. Failed posts go to the diagnostics log only; whether the runtime carried a command out is
// learnt from its reports.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_mutex.hpp"
#include "diagnostics/log.hpp"
#include "dispatch/dispatch_tracker.hpp"
#include "dispatch/runtime_command.hpp"
#include "net/client/http_client.hpp"
#include "runtime_pairing/pairing_handle.hpp"

namespace qm::dispatch {

inline constexpr std::string_view kCommandRequestFailed = "Runtime trigger graph command request failed";
inline constexpr std::string_view kCommandReturnedFailure = "Runtime trigger graph command returned failure";

// The tracker behind its mutex, as the shared state holds it.
struct DispatchTrackerSlot {
  explicit DispatchTrackerSlot(DispatchTracker::Clock now = &std::chrono::steady_clock::now)
      : tracker(std::move(now)) {}
  async::AsyncMutex lock;  // guards `tracker`; held for one operation, never across a request
  DispatchTracker tracker;
};

// The client for the paired runtime, kept from task to task so that its idle connections carry
// the next press. A different pairing (address, controller id or trust token) gets a new client:
// no connection is used again across a change of pairing.
class RuntimeClients {
 public:
  static constexpr std::size_t kIdleConnections = 4;

  net::ClientResult<net::HttpClient> client_for(const net::HttpClientOptions& options,
                                                const runtime_pairing::RuntimePairingState& pairing);

 private:
  std::mutex mutex_;  // guards the two fields below
  std::string pairing_key_;
  std::optional<net::HttpClient> client_;
};

struct HttpDispatcher {
  net::HttpClientOptions client_options;
  diagnostics::DiagnosticsLog diagnostics;
  std::shared_ptr<runtime_pairing::RuntimePairing> pairing;
  std::shared_ptr<DispatchTrackerSlot> tracker;
  // A runtime that accepts the connection and never answers would otherwise hold the task, and
  // every command after it, for good.
  std::chrono::milliseconds request_timeout{5'000};
  std::shared_ptr<RuntimeClients> clients = std::make_shared<RuntimeClients>();
};

// Copies the pairing once; without a runtime URL, controller id or trust token nothing is sent or
// recorded. Then, command by command in order: record, post, and log a failure (error entry for no
// answer, warn entry for a status outside 2xx) before going on with the next.
boost::asio::awaitable<void> run_input_dispatch_task(std::vector<RuntimeCommand> commands,
                                                     std::shared_ptr<const HttpDispatcher> dispatcher);

}  // namespace qm::dispatch
