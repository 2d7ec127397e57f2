/*
 * Preloads the objects of a scene onto a paired headset runtime. For each outline node other than
 * the scene root, it builds a spawn descriptor, posts it, and then posts a hide action for that
 * object. Every non-root node counts as attempted and ends either preloaded or with one failure
 * text keyed by its id. A missing runtime URL yields an empty outcome, while a missing master
 * headset or missing credentials fails every object with a fixed message. Once a request times
 * out, the remaining objects fail with that text and no further requests are made.
 */
#include "dispatch/runtime_preload.hpp"

#include "dispatch/json_numbers.hpp"
#include "runtime_pairing/runtime_address.hpp"
#include "runtime_pairing/runtime_probe.hpp"
#include "text/http_url.hpp"
#include "text/unicode.hpp"

namespace qm::dispatch {
namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Returns the first object whose objectId string equals id, or null when the scene is absent, has
// no objects array, or has no match.
const json::Value* find_scene_object(const std::optional<json::Value>& scene, std::string_view id) {
  const json::Value* objects = scene ? scene->find("objects") : nullptr;
  if (objects == nullptr || !objects->is_array()) return nullptr;
  for (const json::Value& element : objects->as_array()) {
    const json::Value* object_id = element.find("objectId");
    if (object_id && object_id->is_string() && object_id->as_string() == id) return &element;
  }
  return nullptr;
}

json::Value xyz(double x, double y, double z) { return json::Object{{"x", x}, {"y", y}, {"z", z}}; }

// How one request ended: accepted, or its failure text; `deadline_passed` when it ran out of time.
struct RequestOutcome {
  std::optional<std::string> failure;
  bool deadline_passed = false;
};

// The credential headers dereference the pairing's optionals, so callers must have checked
// controller_id and trust_token first.
boost::asio::awaitable<RequestOutcome> post_json(const net::HttpClient& client, std::string url,
                                                 const runtime_pairing::RuntimePairingState& pairing,
                                                 const json::Value& body, std::chrono::milliseconds timeout) {
  net::ClientRequest request = runtime_pairing::runtime_request("POST", std::move(url), timeout);
  request.headers.push_back({std::string(runtime_pairing::kControllerIdHeader), *pairing.controller_id});
  request.headers.push_back({std::string(runtime_pairing::kTrustTokenHeader), *pairing.trust_token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = write_runtime_json(body);
  auto answer = co_await client.send(std::move(request));
  // A transport error is a failure, and only an error of kind Timeout marks the deadline as
  // passed.
  if (!answer) {
    co_return RequestOutcome{RuntimePreloadError::request_failed(answer.error().message),
                             answer.error().kind == net::ClientErrorKind::Timeout};
  }
  // Any status from 200 to 299 is accepted. Others fail with the status and the quoted response
  // body, e.g. a 404 gives "runtime preload request returned 404: ...".
  if (answer->status < 200 || answer->status > 299) {
    co_return RequestOutcome{RuntimePreloadError::request_refused(
        answer->status, runtime_pairing::quote_error_body(answer->body))};
  }
  co_return RequestOutcome{};
}

}  // namespace

std::string RuntimePreloadError::no_asset(std::string_view object_id) {
  return "scene object " + std::string(object_id) + " has no assetUri to preload";
}
std::string RuntimePreloadError::asset_uri_refused(std::string_view uri) {
  return "assetUri must be HTTPS or local/private-LAN HTTP: " + std::string(uri);
}
std::string RuntimePreloadError::request_failed(std::string_view error) {
  return "runtime preload request failed: " + std::string(error);
}
std::string RuntimePreloadError::request_refused(unsigned status, std::string_view body) {
  return "runtime preload request returned " + std::to_string(status) + ": " + std::string(body);
}

bool validate_preload_asset_uri(std::string_view uri) {
  auto url = text::parse_http_url(uri);
  if (!url) return false;
  // https is accepted for any host, and http only for a local-network host; other schemes and
  // unparseable text fail.
  return url->scheme == "https" || (url->scheme == "http" && runtime_pairing::is_local_network_host(*url));
}

// Counts each non-root outline node as attempted and fails it with the same message, without
// contacting anything.
RuntimePreloadOutcome collect_preload_objects(const std::optional<json::Value>& scene,
                                              std::string_view message) {
  RuntimePreloadOutcome outcome;
  for (const domain::SceneOutlineNode& node : domain::build_scene_outline(scene)) {
    if (node.id == domain::kSceneRootId) continue;
    ++outcome.attempted;
    outcome.failures.emplace_back(node.id, std::string(message));
  }
  return outcome;
}

json::Value build_preload_descriptor(const domain::SceneOutlineNode& node, const json::Value& object,
                                     std::string_view master_headset, std::string_view asset_uri) {
  json::Object descriptor{
      {"assetUri", asset_uri}, {"displayName", node.name},        {"idempotencyKey", node.id},
      {"kind", node.kind},     {"masterHeadset", master_headset}, {"mode", "upsert"},
      {"objectId", node.id},
  };
  // The flag is copied only when it is exactly true; false or any other value is left out.
  if (const json::Value* preview = object.find("allowLocalOnlyPreview");
      preview && *preview == json::Value(true))
    descriptor.insert_or_assign("allowLocalOnlyPreview", true);
  // Missing wall defaults are filled into a copy, so an intent {"x": 1} gains
  // authoringWallWidthMeters 4.0 and wallScaleMode uniform-from-calibrated-front-wall-width, while
  // values already given are kept.
  if (const json::Value* placement = object.find("placementIntent"); placement && placement->is_object()) {
    json::Object copy = placement->as_object();
    if (!copy.contains("authoringWallWidthMeters")) copy.insert_or_assign("authoringWallWidthMeters", 4.0);
    if (!copy.contains("wallScaleMode"))
      copy.insert_or_assign("wallScaleMode", "uniform-from-calibrated-front-wall-width");
    descriptor.insert_or_assign("placementIntent", std::move(copy));
  }
  const std::optional<domain::RoomFrameTransform>& t = node.transform;
  // An absent transform or scale gives scale 1, written the same on all three axes. Pitch, yaw and
  // roll go to x, y and z, each 0 when absent.
  const double scale = t && t->scale ? *t->scale : 1.0;
  descriptor.insert_or_assign(
      "transform",
      json::Object{
          {"position", t ? xyz(t->x, t->y, t->z) : xyz(0.0, 0.0, 0.0)},
          {"rotationEuler",
           t ? xyz(t->pitch.value_or(0.0), t->yaw.value_or(0.0), t->roll.value_or(0.0)) : xyz(0.0, 0.0, 0.0)},
          {"scale", xyz(scale, scale, scale)},
      });
  // These members are copied unchanged whenever present, whatever their type.
  for (std::string_view key : {"bounds", "collider", "grabVolume"}) {
    if (const json::Value* value = object.find(key)) descriptor.insert_or_assign(std::string(key), *value);
  }
  if (const json::Value* physics = object.find("physics")) {
    json::Value copy = *physics;
    // Non-object physics is copied as is. For example, {"grabbable": true} gains mode kinematic
    // and kinematic true, while adding "dynamic": true leaves it untouched.
    if (copy.is_object()) {
      json::Object& members = copy.as_object();
      const json::Value* grabbable = members.find("grabbable");
      const json::Value* dynamic = members.find("dynamic");
      // A grabbable object that is not explicitly dynamic is moved by the hand, not by physics.
      if (grabbable && *grabbable == json::Value(true) && !(dynamic && *dynamic == json::Value(true))) {
        members.insert_or_assign("mode", "kinematic");
        members.insert_or_assign("kinematic", true);
      }
    }
    descriptor.insert_or_assign("physics", std::move(copy));
  }
  return descriptor;
}

// Taking the arguments by value keeps them in the coroutine frame across every co_await.
boost::asio::awaitable<RuntimePreloadOutcome> preload_scene_on_runtime(
    std::optional<json::Value> scene, runtime_pairing::RuntimePairingState pairing, PreloadOptions options) {
  if (!pairing.runtime_url) co_return RuntimePreloadOutcome{};
  if (!pairing.master_headset) co_return collect_preload_objects(scene, kPreloadMasterHeadsetMissing);
  if (!pairing.controller_id || !pairing.trust_token)
    co_return collect_preload_objects(scene, kPreloadCredentialsMissing);

  const std::vector<domain::SceneOutlineNode> outline = domain::build_scene_outline(scene);
  RuntimePreloadOutcome outcome;
  auto client = net::HttpClient::create(options.client_options);
  // Set once the runtime is known not to answer: every object after that fails with this text.
  std::optional<std::string> abandoned;
  // A client that cannot be created abandons the run from the start, so *client below is only
  // reached when the client exists.
  if (!client) abandoned = RuntimePreloadError::request_failed(client.error().message);

  const std::string base = without_trailing_slashes(*pairing.runtime_url);
  const std::string& master = *pairing.master_headset;
  for (const domain::SceneOutlineNode& node : outline) {
    if (node.id == domain::kSceneRootId) continue;
    ++outcome.attempted;
    const auto fail = [&](std::string text) { outcome.failures.emplace_back(node.id, std::move(text)); };
    if (abandoned) {
      fail(*abandoned);
      continue;
    }
    // An object missing from the scene and a blank or absent assetUri give the same no-asset
    // failure.
    const json::Value* object = find_scene_object(scene, node.id);
    if (object == nullptr || !node.asset_uri || text::is_blank(*node.asset_uri)) {
      fail(RuntimePreloadError::no_asset(node.id));
      continue;
    }
    const std::string& asset_uri = *node.asset_uri;
    if (!validate_preload_asset_uri(asset_uri)) {
      fail(RuntimePreloadError::asset_uri_refused(asset_uri));
      continue;
    }
    const json::Value descriptor = build_preload_descriptor(node, *object, master, asset_uri);
    RequestOutcome spawned = co_await post_json(*client, base + "/api/objects/spawn", pairing, descriptor,
                                                options.request_timeout);
    // The hide is sent only after a successful spawn, and if the hide fails, the object fails too.
    if (!spawned.failure) {
      const json::Value hide =
          json::Object{{"action", "hide"}, {"masterHeadset", master}, {"objectName", node.id}};
      spawned = co_await post_json(*client, base + "/api/action", pairing, hide, options.request_timeout);
    }
    if (spawned.failure) {
      // Only a timeout abandons the rest. A refused status or any other error fails just this
      // object, and the loop goes on.
      if (spawned.deadline_passed) abandoned = *spawned.failure;
      fail(std::move(*spawned.failure));
      continue;
    }
    // An object is counted only when both spawn and hide were accepted.
    ++outcome.preloaded;
  }
  co_return outcome;
}

boost::asio::awaitable<RuntimePreloadOutcome> RuntimeScenePreloader::preload(
    std::optional<json::Value> scene, runtime_pairing::RuntimePairingState pairing) const {
  co_return co_await preload_scene_on_runtime(std::move(scene), std::move(pairing), options_);
}

}  // namespace qm::dispatch
