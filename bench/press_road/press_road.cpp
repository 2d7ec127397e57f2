// How long a button press takes through the real service: POST /v1/input → the runtime's
// /api/action arrival → the 202, at a steady 1,000 presses per second, next to a bare loopback POST
// to a trivial handler on the same server core in the same run. The service holds a show of a
// real size (see write_workspace); each press fires one button whose graph path ends in one action.
//   press_road_bench [service-binary] [seconds] [presses-per-second]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/listening_ports.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/client/http_client.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "persistence/document.hpp"
#include "registry/project_registry.hpp"
#include "registry/store.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/store.hpp"
#include "workspace/paths.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken(40, 'k');

#ifndef QM_SERVICE_BINARY
#define QM_SERVICE_BINARY "quillmere-service"
#endif

// Arrival times at the runtime's action endpoint, by press sequence.
struct Arrivals {
  std::mutex lock;
  std::vector<Clock::time_point> at;
};

std::uint64_t sequence_of(const std::string& body) {
  const auto key = body.find("\"sequence\":");
  if (key == std::string::npos) return 0;
  return std::strtoull(body.c_str() + key + 11, nullptr, 10);
}

// The show the presses run against, as big as a real one: every button of the experience in the
// registry, a trigger and an action for each in the published graph, and a scene of many objects.
constexpr std::size_t kButtons = 1000;
constexpr std::size_t kSceneObjects = 500;
constexpr std::size_t kGraphNodes = 2 * kButtons;  // a trigger and its action per button
constexpr std::size_t kGraphEdges = kButtons;

std::string numbered(std::string_view prefix, std::size_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%04zu", n);
  return std::string(prefix) + text;
}

// The pressed button is the last of the registry and its action targets the last object of the
// scene, so a press that looks either up from the front passes over all the others.
std::string button_reference(std::size_t i) {
  return i + 1 == kButtons ? "Button A" : numbered("Button ", i);
}
std::string object_id(std::size_t i) { return numbered("object-", i); }

qm::json::Value scene_object(std::size_t i) {
  const double x = static_cast<double>(i % 25), z = static_cast<double>(i / 25);
  return qm::json::Object{
      {"objectId", object_id(i)},
      {"displayName", numbered("Object ", i)},
      {"assetUri", "https://cdn.example/" + object_id(i) + ".glb"},
      {"placementIntent", qm::json::Object{{"x", x}, {"y", 0.0}, {"z", z}}},
      {"transform", qm::json::Object{{"rotationEuler", qm::json::Object{{"x", 0.0}, {"y", 90.0}, {"z", 0.0}}},
                                     {"scale", qm::json::Object{{"x", 1.0}, {"y", 1.0}, {"z", 1.0}}}}}};
}

// The registry as reporter registration would have built it, one button per reporter.
qm::registry::ProjectRegistry show_registry(const qm::text::Uuid& project) {
  qm::registry::ProjectRegistry registry;
  registry.project_uuid = project;
  registry.source_ifx = "demo-show";
  const qm::text::UtcTime now = qm::text::UtcTime::now();
  for (std::size_t i = 0; i < kButtons; ++i) {
    qm::registry::RegistryButton button;
    const std::string reference = button_reference(i);
    button.uuid = qm::text::Uuid::name_based_v5(project, reference);
    button.native_ref = reference;
    button.name = reference;
    button.display_name = reference;
    button.mode = "momentary";
    button.ordinal = i;
    button.structural_key = "demo-show|" + reference;
    button.first_seen_utc = now;
    button.last_seen_utc = now;
    registry.buttons.push_back(std::move(button));
  }
  return registry;
}

std::string show_graph(const qm::text::Uuid& project) {
  std::string nodes, edges;
  for (std::size_t i = 0; i < kButtons; ++i) {
    const std::string trigger = numbered("trigger-", i), action = numbered("action-", i);
    const std::string button = qm::text::Uuid::name_based_v5(project, button_reference(i)).to_string();
    const std::string target = object_id(i + 1 == kButtons ? kSceneObjects - 1 : i % kSceneObjects);
    nodes += (i ? "," : "");
    nodes += R"({"nodeType":"trigger","id":")" + trigger + R"(","kind":"button","source_id":")" + button +
             R"("},)";
    nodes +=
        R"({"nodeType":"action","id":")" + action + R"(","kind":"setVisibility","target_object_id":")" +
        target +
        R"(","target":"Master","states":{},"transitions":{},"properties":{"visible":true},"priority":0,"enabled":true})";
    edges += (i ? "," : "");
    edges += R"({"id":")" + numbered("edge-", i) + R"(","fromNodeId":")" + trigger + R"(","toNodeId":")" +
             action + R"(","order":0})";
  }
  return R"({"schemaVersion":1,"graphId":"g","name":"Show","nodes":[)" + nodes + R"(],"edges":[)" + edges +
         "]}";
}

bool write_workspace(const fs::path& data_dir, const qm::text::Uuid& project) {
  const auto paths = qm::workspace::workspace_paths(data_dir, "demo-show");
  auto handoff = qm::json::parse(
      R"({"coordinateSpace":"room-frame","roomFrameId":"room-1","roomOriginSharedAnchorId":"a-1",
      "sharedAnchorId":"a-1","frontWallId":"wall-1","trackingQuality":"localized","anchorQuality":"shared",
      "translationErrorMeters":0,"rotationErrorDegrees":0,"lastLocalizationUtc":"2026-01-01T10:00:00Z",
      "roomOriginWorldPose":{"positionMeters":[0,0,0],"rotationQuaternionXyzw":[0,0,0,1]},
      "frontWallNormalRoomFrame":[0,0,-1],"frontWallCenterRoomFrame":[0,1,3],"frontWallExtentMeters":[4,3,0],
      "transformCompositionOrder":"T_world_object=T_world_roomOrigin*T_roomOrigin_object"})");
  if (!handoff) return false;
  qm::json::Array objects;
  for (std::size_t i = 0; i < kSceneObjects; ++i) objects.push_back(scene_object(i));
  const qm::json::Value scene = qm::json::Object{{"kind", "HalvexMRSpatialScene"},
                                                 {"version", 1},
                                                 {"objects", std::move(objects)},
                                                 {"runtimeHandoff", std::move(*handoff)}};
  if (!qm::persistence::save_document_blocking(paths.scene, "quillmere.scene.v1", 0, scene)) return false;

  if (!qm::registry::store_registry_document_blocking(paths.registry, show_registry(project))) return false;

  auto graph = qm::trigger_graph::read_trigger_graph(show_graph(project));
  if (!graph) return false;
  qm::trigger_graph::TriggerGraphDocument document;
  document.published = qm::trigger_graph::TriggerGraphRevision{3, qm::text::UtcTime::now(), *graph};
  document.draft = document.published;
  const std::string bytes = qm::persistence::write_envelope(
      {std::string(qm::trigger_graph::kTriggerGraphStateKind), 3, qm::text::UtcTime::now(),
       qm::trigger_graph::trigger_graph_document_checksum(document)},
      [&](qm::json::Writer& w) { qm::trigger_graph::write_trigger_graph_document_data(w, document); });
  return static_cast<bool>(qm::persistence::write_document_bytes(paths.trigger_graph, bytes));
}

// Active buttons of the registry the service answers on /admin/registry; none when unreadable.
std::size_t active_buttons_in(const std::string& body) {
  auto parsed = qm::json::parse(body);
  if (!parsed) return 0;
  const qm::json::Value* registry = parsed->find("registry");
  if (registry == nullptr) registry = &*parsed;
  const qm::json::Value* buttons = registry->is_object() ? registry->find("buttons") : nullptr;
  if (buttons == nullptr || !buttons->is_array()) return 0;
  std::size_t active = 0;
  for (const qm::json::Value& button : buttons->as_array()) {
    const qm::json::Value* tombstoned = button.is_object() ? button.find("tombstoned") : nullptr;
    active += tombstoned != nullptr && tombstoned->is_bool() && !tombstoned->as_bool();
  }
  return active;
}

// The service's authoring port: of the ports it holds (the runtime's may be among them, inherited),
// the one that guards /admin/runtime. It logs its configured port (0), so /proc is asked instead.
std::uint16_t wait_for_authoring_port(pid_t child, std::uint16_t runtime_port, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    for (const auto port : qm::test::listening_ports(child)) {
      if (port == runtime_port) continue;
      if (qm::test::http_get(port, "/admin/runtime").rfind("HTTP/1.1 403", 0) == 0) return port;
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

struct Figures {
  double p50, p99, max;
};

Figures figures(std::vector<double> values) {
  if (values.empty()) return {0, 0, 0};
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, std::size_t(q * values.size()))];
  };
  return {at(0.50), at(0.99), values.back()};
}

void print(const char* name, const std::vector<double>& values) {
  const Figures f = figures(values);
  std::printf("%-34s n=%6zu  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", name, values.size(), f.p50, f.p99,
              f.max);
}

// A fresh eventId for every press.
std::string event_id(std::size_t i) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i);
  return text;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 && *argv[1] ? argv[1] : QM_SERVICE_BINARY;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::size_t total = static_cast<std::size_t>(seconds) * static_cast<std::size_t>(rate);

  const fs::path dir = fs::temp_directory_path() / ("qm-press-road-" + std::to_string(::getpid()));
  fs::create_directories(dir / "authoring");
  fs::create_directories(dir / "assets");
  const qm::text::Uuid project = qm::text::Uuid::name_based_v5(qm::text::kUrlNamespace, "demo-show");
  const qm::text::Uuid button = qm::text::Uuid::name_based_v5(project, "Button A");
  if (!write_workspace(dir / "data", project)) {
    std::fprintf(stderr, "could not write the workspace\n");
    return 1;
  }

  // The paired runtime and the bare handler, on one server core.
  auto arrivals = std::make_shared<Arrivals>();
  arrivals->at.resize(total + 1);
  asio::io_context server_io(2);
  qm::net::Router router;
  const auto json_answer = [](std::string body) {
    return [body](qm::net::Request&) -> asio::awaitable<qm::net::Response> {
      co_return qm::net::Response::text(200, body);
    };
  };
  router.post("/api/pair/request", json_answer(R"({"controllerId":"c-1","trustToken":"tok-1"})"));
  router.get("/api/headsets", json_answer(R"([{"id":"hs-1","isMaster":true}])"));
  router.get("/api/status", json_answer("{}"));
  router.post("/api/objects/spawn", json_answer("{}"));
  router.post("/api/action", [arrivals](qm::net::Request& req) -> asio::awaitable<qm::net::Response> {
    const auto now = Clock::now();
    const std::uint64_t sequence = sequence_of(req.body);
    if (sequence > 0 && sequence < arrivals->at.size()) {
      std::lock_guard hold(arrivals->lock);
      arrivals->at[sequence] = now;
    }
    co_return qm::net::Response::text(200, "{}");
  });
  router.post("/bare", json_answer("{}"));
  auto bound = qm::net::Listener::bind(server_io, "127.0.0.1", 0);
  if (!bound) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  const std::uint16_t runtime_port = bound.listener->local_port();
  auto server = std::make_shared<qm::net::Server>(server_io, std::move(bound.listener),
                                                  std::make_shared<const qm::net::Router>(std::move(router)));
  server->start();
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_io.run(); });

  // The service, with a rate limit that lets the whole run through.
  const std::string data_dir = (dir / "data").string(), authoring = (dir / "authoring").string(),
                    assets = (dir / "assets").string(), log = (dir / "service.log").string();
  std::vector<std::string> args = {binary,
                                   "--bind",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--asset-bind",
                                   "127.0.0.1",
                                   "--asset-port",
                                   "0",
                                   "--authoring-dir",
                                   authoring,
                                   "--player-asset-root",
                                   assets,
                                   "--data-dir",
                                   data_dir,
                                   "--rate-limit-per-minute",
                                   std::to_string(std::max(60000, rate * 60 * 2))};
  std::vector<char*> argv_child;
  for (auto& a : args) argv_child.push_back(a.data());
  argv_child.push_back(nullptr);
  std::string env_token = "QUILLMERE_ADMIN_NATIVE_TOKEN=" + kToken, env_color = "NO_COLOR=1";
  char* envp[] = {env_token.data(), env_color.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  const bool spawned = posix_spawn(&child, binary.c_str(), &actions, nullptr, argv_child.data(), envp) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) std::fprintf(stderr, "could not start %s\n", binary.c_str());
  const std::uint16_t port = spawned ? wait_for_authoring_port(child, runtime_port, Clock::now() + 30s) : 0;

  int status = 0;
  asio::io_context client_io;
  auto client = qm::net::HttpClient::create();
  // Requests are built outside the coroutines: g++ 12 cannot take string literals in a co_await.
  const auto request_of = [](std::string method, std::uint16_t to, std::string target, std::string body,
                             std::vector<qm::net::ClientHeader> headers) {
    qm::net::ClientRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(to) + target;
    request.headers = std::move(headers);
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(body);
    request.timeout = 10s;
    return request;
  };

  std::vector<double> press_arrival, press_answer, bare;
  // Presses run on overlapping connections, so one may overtake the previous and be refused as a
  // stale sequence: the refusals are counted by answer, and only accepted presses should arrive.
  std::map<std::string, std::size_t> refused;
  std::vector<bool> accepted(total + 1, false);
  std::size_t lost = 0;
  std::size_t active_buttons = 0;
  if (port == 0 || !client) {
    std::fprintf(stderr, "the service did not start\n");
    status = 1;
  } else {
    asio::co_spawn(
        client_io,
        [&]() -> asio::awaitable<void> {
          auto register_request =
              request_of("POST", port, "/v1/register",
                         R"({"projectId":"demo-show","reporterInstanceRef":"Button A"})", {});
          auto registered = co_await client->send(std::move(register_request));
          auto pair_request = request_of(
              "PUT", port, "/admin/runtime",
              R"({"runtimeUrl":"http://127.0.0.1:)" + std::to_string(runtime_port) + R"(","label":"Stage"})",
              {{"x-quillmere-native-token", kToken}});
          auto paired = co_await client->send(std::move(pair_request));
          if (!registered || registered->status != 200 || !paired || paired->status != 200) {
            std::fprintf(stderr, "set-up failed\n");
            status = 1;
            co_return;
          }
          // The registry the service loaded must be the whole show, or the figures would flatter it.
          auto registry_request =
              request_of("GET", port, "/admin/registry", "", {{"x-quillmere-native-token", kToken}});
          auto registry = co_await client->send(std::move(registry_request));
          active_buttons = registry && registry->status == 200 ? active_buttons_in(registry->body) : 0;
          if (active_buttons != kButtons) {
            std::fprintf(stderr, "the service holds %zu active buttons, not %zu\n", active_buttons, kButtons);
            status = 1;
            co_return;
          }
          std::vector<Clock::time_point> sent(total + 1);
          std::atomic<std::size_t> done = 0;
          asio::steady_timer pace(client_io);
          const auto start = Clock::now();
          for (std::size_t i = 1; i <= total; ++i) {
            pace.expires_at(start + std::chrono::microseconds(1'000'000 * (i - 1) / rate));
            co_await pace.async_wait(asio::use_awaitable);
            const std::string press =
                R"({"kind":"HalvexMRButtonInputEvent","schemaVersion":"1","projectUuid":")" +
                project.to_string() + R"(","buttonUuid":")" + button.to_string() +
                R"(","value":1,"sequence":)" + std::to_string(i) +
                R"(,"sentAtUtc":"2026-03-01T10:00:00Z","eventId":")" + event_id(i) + R"("})";
            sent[i] = Clock::now();
            asio::co_spawn(
                client_io,
                [&, i, press]() -> asio::awaitable<void> {
                  auto press_request = request_of("POST", port, "/v1/input", press, {});
                  auto answer = co_await client->send(std::move(press_request));
                  const auto answered = Clock::now();
                  if (!answer) {
                    ++refused["no answer"];
                  } else if (answer->status != 202) {
                    ++refused[std::to_string(answer->status) + " " + answer->body];
                  } else {
                    accepted[i] = true;
                    press_answer.push_back(micros(answered - sent[i]));
                  }
                  const auto bare_sent = Clock::now();
                  auto bare_request = request_of("POST", runtime_port, "/bare", "{}", {});
                  auto trivial = co_await client->send(std::move(bare_request));
                  if (trivial && trivial->status == 200) bare.push_back(micros(Clock::now() - bare_sent));
                  ++done;
                },
                asio::detached);
          }
          while (done < total) {
            pace.expires_after(10ms);
            co_await pace.async_wait(asio::use_awaitable);
          }
          // Dispatch runs after the 202; give the last commands a moment to land.
          pace.expires_after(1s);
          co_await pace.async_wait(asio::use_awaitable);
          std::lock_guard hold(arrivals->lock);
          for (std::size_t i = 1; i <= total; ++i) {
            if (!accepted[i]) continue;
            if (arrivals->at[i] == Clock::time_point{}) {
              ++lost;
              continue;
            }
            press_arrival.push_back(micros(arrivals->at[i] - sent[i]));
          }
        },
        asio::detached);
    client_io.run();
  }

  if (spawned) {
    ::kill(child, SIGINT);
    ::waitpid(child, nullptr, 0);
  }
  server->stop_accepting();
  server->shutdown();
  server_io.stop();
  for (auto& t : server_threads) t.join();
  fs::remove_all(dir);
  if (status != 0) return status;

  std::printf(
      "press road: %zu presses at %d/s for %d s (registry of %zu active buttons, published graph of %zu "
      "nodes "
      "and %zu edges, scene of %zu objects; one command per press)\n",
      total, rate, seconds, active_buttons, kGraphNodes, kGraphEdges, kSceneObjects);
  print("bare POST round trip", bare);
  print("press: /v1/input -> /api/action", press_arrival);
  print("press: /v1/input -> 202", press_answer);
  const Figures b = figures(bare), a = figures(press_answer), r = figures(press_arrival);
  std::printf("added by the service (202, p99 - bare p99): %.1f us; p99 ratio %.1fx\n", a.p99 - b.p99,
              b.p99 > 0 ? a.p99 / b.p99 : 0.0);
  std::printf("added by the service (arrival, p99 - bare p99): %.1f us; p99 ratio %.1fx\n", r.p99 - b.p99,
              b.p99 > 0 ? r.p99 / b.p99 : 0.0);
  std::printf("accepted presses whose command never arrived: %zu\n", lost);
  for (const auto& [answer, count] : refused) std::printf("refused %zu: %s\n", count, answer.c_str());
  return 0;
}
