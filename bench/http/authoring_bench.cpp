// The cost the authoring surface adds to every request and every change: one request through all
// of the router's layers (request id, admin gate, workspace gate, CORS, body limit) in process,
// and one change event handed to a number of open streams.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

#include "app_state/app_state.hpp"
#include "events/change_feed.hpp"
#include "http/router.hpp"
#include "http/sessions.hpp"
#include "net/sse.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kNativeToken = "bench-native-token-0123456789abcdef-01";

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*result);
}

// The real authoring router over an empty data folder, with one live session.
struct Surface {
  Surface() : dir(fs::temp_directory_path() / ("qm-bench-authoring-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto config = std::make_shared<qm::app_state::StateConfig>();
    config->set_data_dir(dir);
    auto env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "QUILLMERE_ADMIN_NATIVE_TOKEN") return std::string(kNativeToken);
      return std::nullopt;
    };
    auto built = run(io, qm::app_state::AppState::build(std::move(config),
                                                        std::make_shared<qm::async::BlockingPool>(1), env));
    if (!built) throw std::runtime_error("state build failed");
    state = std::make_unique<qm::app_state::AppState>(built->clone());
    router = std::make_unique<qm::net::Router>(qm::http::build_authoring_router(state->clone(), {}));
    const auto now = std::chrono::steady_clock::now();
    const auto expiry = now + std::chrono::hours(1);
    run(io, [&]() -> asio::awaitable<bool> {
      co_await state->admin_sessions->insert(session_id, csrf_token, expiry, now);
      co_return true;
    }());
  }
  ~Surface() { fs::remove_all(dir); }

  qm::net::Request request(qm::net::Method method, std::string path) const {
    qm::net::Request req;
    req.method = method;
    req.target = req.path = std::move(path);
    req.peer = qm::net::PeerAddress::v4({127, 0, 0, 1}, 50000);
    req.headers.add("Host", "127.0.0.1:8790");
    req.headers.add("Origin", "http://127.0.0.1:8790");
    return req;
  }

  unsigned handle(qm::net::Request req) { return run(io, router->handle(req)).status; }

  // Other live sessions beside the bench's own (a table filled by a flood holds 4095).
  void add_sessions(std::int64_t count) {
    const auto now = std::chrono::steady_clock::now();
    const auto expiry = now + std::chrono::hours(1);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string id = qm::http::new_session_secret();
      const std::string csrf = qm::http::new_session_secret();
      run(io, [&]() -> asio::awaitable<bool> {
        co_await state->admin_sessions->insert(id, csrf, expiry, now);
        co_return true;
      }());
    }
  }

  asio::io_context io{1};
  fs::path dir;
  std::unique_ptr<qm::app_state::AppState> state;
  std::unique_ptr<qm::net::Router> router;
  std::string session_id = qm::http::new_session_secret();
  std::string csrf_token = qm::http::new_session_secret();
};

void Layers(benchmark::State& bench, qm::net::Request req, unsigned expected, Surface& surface) {
  if (surface.handle(req) != expected) {
    bench.SkipWithError("unexpected status");
    return;
  }
  for (auto _ : bench) benchmark::DoNotOptimize(surface.handle(req));
}

// A public path with no route: request id, CORS and the 404.
void PublicUnknownPath(benchmark::State& bench) {
  Surface surface;
  Layers(bench, surface.request(qm::net::Method::Get, "/nothing"), 404, surface);
}
BENCHMARK(PublicUnknownPath)->Unit(benchmark::kMicrosecond);

// An admin read with the native token: the gate's constant-time comparison, then the 404.
void AdminReadWithNativeToken(benchmark::State& bench) {
  Surface surface;
  qm::net::Request req = surface.request(qm::net::Method::Get, "/admin/nothing");
  req.headers.add("x-quillmere-native-token", std::string(kNativeToken));
  Layers(bench, std::move(req), 404, surface);
}
BENCHMARK(AdminReadWithNativeToken)->Unit(benchmark::kMicrosecond);

// An admin write with session cookie and CSRF header: the table lock, purge and lookup, with
// range(0) other sessions in the table.
void AdminWriteWithSession(benchmark::State& bench) {
  Surface surface;
  surface.add_sessions(bench.range(0));
  qm::net::Request req = surface.request(qm::net::Method::Put, "/admin/nothing");
  req.headers.add("Cookie", "theme=dark; quillmere_admin_session=" + surface.session_id);
  req.headers.add("x-quillmere-csrf", surface.csrf_token);
  Layers(bench, std::move(req), 404, surface);
}
BENCHMARK(AdminWriteWithSession)->Arg(0)->Arg(4095)->Unit(benchmark::kMicrosecond);

// One change published, and read and framed by each of the open streams.
void ChangeFanOut(benchmark::State& bench) {
  qm::events::ChangeFeed feed = qm::events::create_change_feed(qm::events::ChangeFeed::kCapacity);
  std::vector<qm::events::ChangeFeed::Channel::Receiver> streams;
  for (std::int64_t i = 0; i < bench.range(0); ++i) streams.push_back(feed.subscribe());
  for (auto _ : bench) {
    qm::events::publish_change(feed, "mappings", qm::json::Object{{"count", 12}, {"lane", "draft"}});
    // What each stream does with it: take its copy and write the frame.
    for (auto& stream : streams) {
      auto received = stream.try_recv();
      const auto& event = std::get<qm::events::ChangeEvent>(*received);
      benchmark::DoNotOptimize(
          qm::net::format_sse_event({event.kind, qm::events::write_change_event(event)}));
    }
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(ChangeFanOut)->Arg(0)->Arg(1)->Arg(16)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
