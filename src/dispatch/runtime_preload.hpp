#pragma once
// Sending the open scene's objects to the headset runtime ahead of the commands that act on them:
// per object with an asset, a spawn ("upsert", keyed by the object's id) and then a hide. Runs
// after start-up, a pairing and a reconnection, on copies of the scene and the pairing.
//
//   RuntimeScenePreloader preloader({client_options, std::chrono::seconds(5)});
//   RuntimePreloadOutcome outcome = co_await preloader.preload(scene_copy, pairing_copy);
//
// Each request keeps to the deadline; once one ends by its deadline the runtime is taken for
// unresponsive and the run sends nothing more, so a run lasts at most about one deadline longer
// than the requests that were answered.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/scene_preloader.hpp"
#include "domain/scene.hpp"
#include "json/value.hpp"
#include "net/client/http_client.hpp"
#include "runtime_pairing/pairing_state.hpp"

namespace qm::dispatch {

inline constexpr std::string_view kPreloadMasterHeadsetMissing =
    "master headset is required when runtime preload is enabled";
inline constexpr std::string_view kPreloadCredentialsMissing =
    "controller id and trust token are required when runtime preload is enabled";

// The failure texts of one object.
struct RuntimePreloadError {
  static std::string no_asset(std::string_view object_id);
  static std::string asset_uri_refused(std::string_view uri);
  static std::string request_failed(std::string_view error);
  // `body` as quoted from the answer.
  static std::string request_refused(unsigned status, std::string_view body);
};

struct PreloadOptions {
  net::HttpClientOptions client_options;
  std::chrono::milliseconds request_timeout{5'000};
};

// https with any host, or http to localhost or a private, loopback or link-local address.
bool validate_preload_asset_uri(std::string_view uri);

// Every object of the scene's outline (the root aside) failed with `message`; nothing preloaded.
RuntimePreloadOutcome collect_preload_objects(const std::optional<json::Value>& scene,
                                              std::string_view message);

// The body of the spawn request; keys sorted.
json::Value build_preload_descriptor(const domain::SceneOutlineNode& node, const json::Value& object,
                                     std::string_view master_headset, std::string_view asset_uri);

// Never fails as a whole; every problem is recorded against its object, in outline order.
boost::asio::awaitable<RuntimePreloadOutcome> preload_scene_on_runtime(
    std::optional<json::Value> scene, runtime_pairing::RuntimePairingState pairing, PreloadOptions options);

class RuntimeScenePreloader final : public ScenePreloader {
 public:
  explicit RuntimeScenePreloader(PreloadOptions options = {}) : options_(std::move(options)) {}
  boost::asio::awaitable<RuntimePreloadOutcome> preload(
      std::optional<json::Value> scene, runtime_pairing::RuntimePairingState pairing) const override;

 private:
  PreloadOptions options_;
};

}  // namespace qm::dispatch
