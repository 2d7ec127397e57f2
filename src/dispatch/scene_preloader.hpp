#pragma once
// The scene preload on the headset runtime that follows a pairing, a reconnection and start-up,
// as pairing and start-up see it. The preloader that sends the scene's objects is
// RuntimeScenePreloader (dispatch/runtime_preload.hpp); tests of its callers put a recording one in.
//
//   RuntimePreloadOutcome outcome = co_await preloader.preload(scene_copy, pairing_copy);
//   log_scene_preload_outcome(outcome);

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "runtime_pairing/pairing_state.hpp"

namespace qm::dispatch {

struct RuntimePreloadOutcome {
  std::vector<std::pair<std::string, std::string>> failures;  // object id, error text, in the order tried
  std::uint64_t attempted = 0;
  std::uint64_t preloaded = 0;
};

class ScenePreloader {
 public:
  virtual ~ScenePreloader() = default;
  // Never fails as a whole: every problem is a failure inside the outcome.
  virtual boost::asio::awaitable<RuntimePreloadOutcome> preload(
      std::optional<json::Value> scene, runtime_pairing::RuntimePairingState pairing) const = 0;
};

// The console event of a preload: INFO "restored runtime scene preload completed" with attempted
// and preloaded, or WARN "... with failures" with the failures too.
void log_scene_preload_outcome(const RuntimePreloadOutcome& outcome);

}  // namespace qm::dispatch
